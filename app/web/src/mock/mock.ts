// A sample back end for running the interface in an ordinary browser: every
// command the interface sends gets an answer of the real shape from a small
// state kept in memory until the page reloads. Three switches in the page
// address choose the start: ?state=setup (no folders), ?sync=<state> (the
// first folder's state; "error" adds an error text) and ?busy=1 (a project
// of the first folder changes fast).

import type {
  Builtin,
  Chosen,
  Conflict,
  FeedItem,
  FolderStatus,
  Overview,
  Progress,
  Proposal,
  RepoStatus,
  Report,
  StorageInput,
  Version,
} from '../core/types';

type Args = Record<string, unknown>;
export type Mock = (name: string, args?: Args) => Promise<unknown>;

const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;
const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const ENDPOINT = 's3.us-west-004.backblazeb2.com';
const CODE = '/home/you/Code';
const CLIENTS = '/media/you/work/clients';
const SAMPLE_VAULT = `dev-sync/fernhold-code on ${ENDPOINT}`;
const RESTORED_STAMP = '2026-11-03 091233Z';
const SETUP_TEXT = `FERNHOLD-SETUP-1:${'3f9a0c5e7b21d4a8'.repeat(34).slice(0, 540)}`;
const SETUP_CODE = '7KQ2-M9XD-4HTC';
const RECOVERY_KEY = 'K7Q2M-9XD4H-TC3PW-R8VZN-6JB1E-Y5GSA-0F2KM-QX7TD-3HN9W-PZ4CR-8VB6J';

// State ranks for the overall state; the earlier folder keeps a tie.
const RANK: Record<string, number> = { error: 4, syncing: 3, starting: 3, paused: 2, synced: 1 };

export function newFolder(path: string, name: string): FolderStatus {
  return {
    path,
    name,
    device: 'WORKSTATION',
    vault: SAMPLE_VAULT,
    state: 'synced',
    error: null,
    pending: 0,
    uploadingFiles: 0,
    uploadingBytes: 0,
    incoming: 0,
    trackedFiles: 0,
    trackedBytes: 0,
    busy: [],
    conflicts: 0,
    vaultStoredBytes: null,
    vaultLiveBytes: null,
    repos: 0,
    held: 0,
    reposAttention: 0,
  };
}

/** The text after the last "/", or the whole path when it has none. */
function nameOf(path: string): string {
  const cut = path.lastIndexOf('/');
  return cut < 0 ? path : path.slice(cut + 1);
}

function overviewOf(folders: FolderStatus[]): Overview {
  let state = 'synced';
  for (const f of folders) {
    const rank = RANK[f.state];
    if (rank !== undefined && rank > RANK[state]) state = f.state;
  }
  return { folders, state };
}

function sampleFolders(params: URLSearchParams): FolderStatus[] {
  if (params.get('state') === 'setup') return [];
  const sync = params.get('sync');
  const code: FolderStatus = {
    ...newFolder(CODE, 'Code'),
    state: sync ?? 'syncing',
    error: sync === 'error' ? 'storage: connection reset by peer' : null,
    pending: 3,
    incoming: 2,
    uploadingFiles: 12,
    uploadingBytes: 3.4 * MiB,
    trackedFiles: 116657,
    trackedBytes: 6.54 * GiB,
    busy: params.get('busy') ? ['shop-api'] : [],
    conflicts: 2,
    vaultStoredBytes: 3.12 * GiB,
    vaultLiveBytes: 2.97 * GiB,
    repos: 4,
    held: 7,
    reposAttention: 1,
  };
  const clients: FolderStatus = {
    ...newFolder(CLIENTS, 'clients'),
    vault: `dev-sync/fernhold-clients on ${ENDPOINT}`,
    trackedFiles: 8211,
    trackedBytes: 412 * MiB,
    vaultStoredBytes: 220 * MiB,
    vaultLiveBytes: 214 * MiB,
    repos: 1,
  };
  return [code, clients];
}

const CONFLICT_COPY = 'docs/readme (conflict LAPTOP 2026-11-02 143212Z).md';

function sampleFeed(load: number): FeedItem[] {
  const rows: [number, string, string, string, string?][] = [
    [8 * SECOND, 'captured', 'shop-api/src/cart.ts', '4821 bytes'],
    [9 * SECOND, 'uploaded', '', 'commit 412: 3 changes, 6123 bytes'],
    [21 * SECOND, 'followed', 'shop-api', 'main moved to 9f2c41ab07 to match LAPTOP'],
    [40 * SECOND, 'applied', 'site/index.html', 'from LAPTOP'],
    [41 * SECOND, 'received', '', '4 changes from LAPTOP'],
    [2 * MINUTE, 'held', 'shop-api', 'main is checked out here, feature/editor on LAPTOP'],
    [3 * MINUTE, 'short-lived', 'tools/cli/out.tmp', 'came and went before syncing'],
    [4 * MINUTE, 'hot', 'site', 'holding its files until it is quiet'],
    [4 * MINUTE + 3 * SECOND, 'deferred', 'libs/render/src/draw.ts', 'git is working in this repository'],
    [5 * MINUTE, 'merged', 'docs/notes.md', "with LAPTOP's edit"],
    [6 * MINUTE, 'conflict', 'docs/readme.md', `other version kept as ${CONFLICT_COPY}`],
    [8 * MINUTE, 'captured', 'acme/contract.md', '12044 bytes', 'clients'],
    [9 * MINUTE, 'deleted', 'notes/old-plan.md', ''],
    [12 * MINUTE, 'applied', 'site/style.css', 'from LAPTOP'],
    [25 * MINUTE, 'captured', 'shop-api/README.md', '18234 bytes'],
    [26 * MINUTE, 'uploaded', '', 'commit 411: 1 changes, 4410 bytes'],
    [70 * MINUTE, 'upload-retry', '', 'attempt 1: storage: connection reset'],
    [
      3 * HOUR,
      'cleanup',
      '',
      '41 packs deleted (512381120 bytes), 3 condemned, 0 needed again, 0 bytes repacked; 3350000000 bytes stored, 3190000000 in use',
    ],
    [5 * HOUR, 'error', 'tools/cli/locked.db', 'Permission denied (os error 13)'],
  ];
  return rows.map(([age, kind, path, detail, folder]) => ({
    folder: folder ?? 'Code',
    atMs: load - age,
    kind,
    path,
    detail,
  }));
}

const HEAD = {
  shop: '9f2c41ab07e55d1c0b6a83f4d29e7b1a6c0d5e38',
  editor: '4b8e0d17c3a9f2e6517d0c84ab93e2f6d1c7a905',
  cli: 'c01d9e4f7a2b63850e1f4d7c9b2a68e3f0d5c1b4',
  site: '7e3a5c9d1f0b284e6a7c3d5f9e1b0a2c4d6e8f13',
  siteLaptop: 'e5d4c3b2a19f8e7d6c5b4a3928f7e6d5c4b3a291',
  // Longer than a real head, to show that nothing counts on the length.
  render: '2a4c6e8f0b1d3f5a7c9e0b2d4f6a8c0e1b3d5f7a9',
};

function sampleRepos(): RepoStatus[] {
  return [
    {
      repo: 'shop-api',
      branch: 'main',
      head: HEAD.shop,
      busy: null,
      devices: [{ device: 'LAPTOP', branch: 'feature/editor', head: HEAD.editor, state: 'other branch', note: '' }],
      held: 6,
      heldWhy: ['main is checked out here, feature/editor on LAPTOP'],
    },
    {
      repo: 'tools/cli',
      branch: 'main',
      head: HEAD.cli,
      busy: null,
      devices: [{ device: 'LAPTOP', branch: 'main', head: HEAD.cli, state: 'in sync', note: '' }],
      held: 0,
      heldWhy: [],
    },
    {
      repo: 'site',
      branch: 'dev',
      head: HEAD.site,
      busy: null,
      devices: [
        {
          device: 'LAPTOP',
          branch: 'dev',
          head: HEAD.siteLaptop,
          state: 'held',
          note: `LAPTOP is at ${HEAD.siteLaptop.slice(0, 10)} on dev; this computer follows once that commit has arrived`,
        },
        { device: 'TABLET', branch: 'dev', head: HEAD.site, state: 'in sync', note: '' },
      ],
      held: 1,
      heldWhy: ['a rebase is in progress'],
    },
    {
      repo: 'libs/render',
      branch: 'main',
      head: HEAD.render,
      busy: 'a rebase is in progress',
      devices: [{ device: 'LAPTOP', branch: 'main', head: HEAD.render, state: 'waiting', note: 'a rebase is in progress' }],
      held: 0,
      heldWhy: [],
    },
  ];
}

interface SampleFile {
  path: string;
  age: number;
  by: string;
  deleted: boolean;
  versions: number;
}

const SAMPLE_FILES: SampleFile[] = [
  { path: 'shop-api/src/cart.ts', age: 8 * SECOND, by: 'WORKSTATION', deleted: false, versions: 14 },
  { path: 'site/index.html', age: 40 * SECOND, by: 'LAPTOP', deleted: false, versions: 3 },
  { path: 'notes/old-plan.md', age: 9 * MINUTE, by: 'WORKSTATION', deleted: true, versions: 2 },
  { path: 'tools/cli/build.sh', age: 5 * HOUR, by: 'LAPTOP', deleted: true, versions: 4 },
  { path: 'docs/notes.md', age: 26 * HOUR, by: 'WORKSTATION', deleted: false, versions: 6 },
  { path: 'libs/render/README', age: 3 * DAY, by: 'LAPTOP', deleted: false, versions: 2 },
];

function versionsOf(file: SampleFile, load: number): Version[] {
  const out: Version[] = [];
  let at = load - file.age;
  for (let i = 0; i < file.versions; i++) {
    if (i > 0) at -= i * 47 * MINUTE;
    const before = out[i - 1];
    out.push({
      id: `${file.path}#${i}`,
      size: i === 0 && file.deleted ? 0 : 4000 + 137 * i,
      atMs: at,
      by: i % 3 === 1 ? 'LAPTOP' : 'WORKSTATION',
      deleted: i === 0 && file.deleted,
      replacedMs: before ? before.atMs : null,
      replacedBy: before ? before.by : null,
    });
  }
  return out;
}

function sampleConflicts(): Conflict[] {
  return [
    {
      copy: CONFLICT_COPY,
      original: 'docs/readme.md',
      from: 'LAPTOP',
      when: '2026-11-02 14:32 UTC',
      originalExists: true,
    },
    {
      copy: 'shop-api/.env (conflict LAPTOP 2026-11-01 091500Z)',
      original: 'shop-api/.env',
      from: 'LAPTOP',
      when: '2026-11-01 09:15 UTC',
      originalExists: true,
    },
  ];
}

const group = (label: string, syncedFiles: number, syncedBytes: number, files: number, bytes: number) => ({
  label,
  synced: { files: syncedFiles, bytes: Math.round(syncedBytes) },
  skipped: { files, bytes: Math.round(bytes) },
});

function sampleReport(measured: boolean): Report {
  const report: Report = {
    synced: { files: 116657, bytes: 6.54 * GiB },
    skipped: { files: 578368, bytes: measured ? 73.4 * GiB : 0 },
    skippedFolders: 4212,
    measured,
    reasons: [
      group('Ignored by .gitignore', 0, 0, 91810, 29.1 * GiB),
      group('Git history (.git)', 0, 0, 44591, 20.9 * GiB),
      group('Build output (node)', 0, 0, 93086, 12.9 * GiB),
      group('node_modules', 0, 0, 295668, 4.7 * GiB),
      group('Build output (visual studio)', 0, 0, 17212, 2.3 * GiB),
      group('Python virtualenvs', 0, 0, 23888, 1.6 * GiB),
      group('Build output (.net)', 0, 0, 9630, 1.3 * GiB),
      group('CMake build folders', 0, 0, 244, 233 * MiB),
    ],
    folders: [
      group('shop-api', 41230, 2.1 * GiB, 301544, 31.2 * GiB),
      group('site', 18950, 1.4 * GiB, 120337, 18.6 * GiB),
      group('libs', 22418, 1.2 * GiB, 61020, 9.8 * GiB),
      group('tools', 15872, 820 * MiB, 48211, 7.1 * GiB),
      group('docs', 9120, 610 * MiB, 1204, 2.9 * GiB),
      group('notes', 4511, 212 * MiB, 310, 1.2 * GiB),
      group('experiments', 4390, 180 * MiB, 45722, 2.4 * GiB),
      group('(top level)', 166, 12 * MiB, 20, 180 * MiB),
    ],
    biggestSkipped: [
      { path: 'shop-api/node_modules', label: 'node_modules', bytes: 1.9 * GiB, files: 121044 },
      { path: 'site/.next', label: 'Build output (node)', bytes: 1.7 * GiB, files: 30211 },
      { path: 'shop-api/.git', label: 'Git history (.git)', bytes: 1.3 * GiB, files: 9120 },
      { path: 'libs/render/bin', label: 'Build output (visual studio)', bytes: 980 * MiB, files: 6240 },
      { path: 'tools/py/.venv', label: 'Python virtualenvs', bytes: 640 * MiB, files: 11873 },
      { path: 'libs/render/build', label: 'CMake build folders', bytes: 233 * MiB, files: 244 },
    ],
    suspects: [
      { path: 'docs/video/demo.mp4', label: 'large', bytes: 311.5 * MiB, files: 1 },
      { path: 'site/assets/backdrop.psd', label: 'large', bytes: 278.6 * MiB, files: 1 },
      { path: 'tools/cli/bin/helper.dll', label: 'binary', bytes: 31.4 * MiB, files: 1 },
    ],
    seconds: 34.8,
  };
  return report;
}

const BUILTIN: Builtin = {
  projects: [
    { name: 'node', markers: ['package.json'], generated: ['.next', 'dist', 'build', 'coverage'] },
    { name: 'rust', markers: ['Cargo.toml'], generated: ['target'] },
    { name: '.net', markers: ['*.csproj'], generated: ['bin', 'obj'] },
  ],
  anywhere: ['node_modules', '__pycache__', '*.egg-info'],
  signatures: ['CACHEDIR.TAG', 'CMakeCache.txt', 'pyvenv.cfg'],
  clutter: ['Thumbs.db', '.DS_Store', '.swp', '~$'],
};

function explain(path: string) {
  const p = path.replaceAll('\\', '/');
  const modules = p.indexOf('node_modules');
  if (modules >= 0) {
    return {
      syncs: false,
      reason: 'node_modules is generated wherever it appears',
      at: p.slice(0, modules + 'node_modules'.length),
      exists: true,
    };
  }
  if (p.includes('.git/') || p.endsWith('.git')) {
    const git = p.includes('.git/') ? p.indexOf('.git/') : p.length - 4;
    return {
      syncs: false,
      reason: "git's own database; history lives on the git remote",
      at: p.slice(0, git + 4),
      exists: true,
    };
  }
  if (p.includes('missing')) return { syncs: false, reason: null, at: null, exists: false };
  return { syncs: true, reason: null, at: null, exists: true };
}

/** The name of a restored copy: the stamp goes before the last extension. */
function restoredName(path: string): string {
  const suffix = ` (version from ${RESTORED_STAMP})`;
  const base = path.lastIndexOf('/') + 1;
  const dot = path.lastIndexOf('.');
  return dot > base ? path.slice(0, dot) + suffix + path.slice(dot) : path + suffix;
}

function vaultOf(storage: StorageInput): string {
  if (storage.kind === 's3') return `${storage.bucket} on ${storage.endpoint || 'AWS S3'}`;
  return storage.path;
}

const PROPOSAL: Proposal = {
  from: 'LAPTOP',
  folders: [
    {
      name: 'Code',
      vault: SAMPLE_VAULT,
      there: CODE,
      here: CODE,
      syncing: false,
    },
    {
      name: 'clients',
      vault: '/media/you/backup/Fernhold vault',
      there: CLIENTS,
      here: '/home/you/clients',
      syncing: false,
    },
  ],
};

/**
 * A sample back end whose state starts from the page address `search`, at
 * `load` ms. Every command it is sent goes into `record`, when given.
 */
export function createMock(search: string, load: number, record?: [string, Args][]): Mock {
  const params = new URLSearchParams(search);
  let folders = sampleFolders(params);
  const feed = sampleFeed(load);
  let conflicts = sampleConflicts();
  let rules = '';
  let keepDays = 30;
  let autostart = true;
  let autoUpdate = true;
  let copy: Progress | null = null;
  const sent = record ?? [];

  const first = (folder: unknown) => folders.length > 0 && folders[0].path === folder;
  const withPath = (folder: unknown) => folders.find((f) => f.path === folder);
  const addFolder = (path: string, fields: Partial<FolderStatus>) => {
    folders = [...folders, { ...newFolder(path, nameOf(path)), ...fields }];
  };

  const commands: Record<string, [number | ((a: Args) => number), (a: Args) => unknown]> = {
    overview: [0, () => overviewOf(folders)],
    activity: [0, (a) => feed.slice(0, a.limit as number)],
    computer_name: [0, () => 'WORKSTATION'],
    app_info: [
      0,
      () => ({
        version: '0.1.0',
        dataDir: '/home/you/.local/share/Fernhold',
        logsDir: '/home/you/.local/share/Fernhold/logs',
        crashes: 0,
      }),
    ],
    save_diagnostics: [0, () => null],
    open_logs: [0, () => null],
    vault_exists: [
      500,
      (a) => {
        const s = a.storage as StorageInput;
        return s.kind === 'folder' && s.path.includes('existing');
      },
    ],
    create_vault: [700, () => 'a1b2c3d4'],
    add_folder: [
      900,
      (a) => {
        addFolder(a.folder as string, {
          device: a.deviceName as string,
          vault: vaultOf(a.storage as StorageInput),
          state: 'syncing',
          uploadingFiles: 1200,
          trackedFiles: 1200,
          uploadingBytes: 410 * MiB,
          trackedBytes: 410 * MiB,
        });
        return null;
      },
    ],
    builtin_rules: [0, () => BUILTIN],
    rules: [0, () => rules],
    save_rules: [
      0,
      (a) => {
        rules = a.text as string;
        return null;
      },
    ],
    vaults_beside: [
      0,
      () => [
        {
          location: 's3://bucket/fernhold-code',
          name: 'fernhold-code',
          vault: `fernhold-code on ${ENDPOINT}`,
          usedBy: null,
        },
        {
          location: 's3://bucket/fernhold-clients',
          name: 'fernhold-clients',
          vault: `fernhold-clients on ${ENDPOINT}`,
          usedBy: CLIENTS,
        },
      ],
    ],
    vault_beside: [
      300,
      (a) => ({ vault: `fernhold-${String(a.name).toLowerCase()} on ${ENDPOINT}`, exists: false }),
    ],
    add_folder_beside: [
      900,
      (a) => {
        addFolder(a.folder as string, { device: a.deviceName as string, state: 'syncing' });
        return null;
      },
    ],
    autostart: [0, () => ({ installed: true, enabled: autostart })],
    set_autostart: [
      0,
      (a) => {
        autostart = a.on as boolean;
        return null;
      },
    ],
    update_status: [
      0,
      () => ({
        canUpdate: true,
        whyNot: null,
        current: '0.1.0',
        checkedMs: load - 20 * MINUTE,
        checking: false,
        available: null,
        notes: '',
        ready: false,
        error: null,
        auto: autoUpdate,
      }),
    ],
    update_check: [0, () => null],
    update_install: [600, () => null],
    set_auto_update: [
      0,
      (a) => {
        autoUpdate = a.on as boolean;
        return null;
      },
    ],
    setup_create: [600, () => ({ text: SETUP_TEXT, code: SETUP_CODE })],
    save_setup_text: [0, () => null],
    read_setup_file: [0, () => SETUP_TEXT],
    setup_open: [
      700,
      (a) => {
        if (String(a.code ?? '').trim() === '') throw "that code doesn't open this setup text";
        // A folder here at the proposed path stands for one tied to that vault.
        return {
          ...PROPOSAL,
          folders: PROPOSAL.folders.map((f) => ({ ...f, syncing: withPath(f.here) !== undefined })),
        };
      },
    ],
    setup_join: [
      900,
      (a) => {
        const chosen = a.folders as Chosen[];
        for (const c of chosen) addFolder(c.path, { device: a.deviceName as string, state: 'syncing' });
        return chosen.map((c) => c.path);
      },
    ],
    copy_start: [
      0,
      (a) => {
        copy = {
          target: a.target as string,
          filesDone: 0,
          filesTotal: 1200,
          bytesDone: 0,
          bytesTotal: 410 * MiB,
          listing: false,
          finished: false,
          stopped: false,
          error: null,
        };
        return null;
      },
    ],
    copy_progress: [
      0,
      () => {
        if (copy && !copy.finished) {
          copy.filesDone = Math.min(copy.filesDone + 150, copy.filesTotal);
          copy.bytesDone = Math.min(copy.bytesDone + 50 * MiB, copy.bytesTotal);
          if (copy.filesDone === copy.filesTotal) copy.finished = true;
        }
        return copy;
      },
    ],
    copy_stop: [
      0,
      () => {
        if (copy) {
          copy.finished = true;
          copy.stopped = true;
        }
        return null;
      },
    ],
    copy_reveal: [0, () => null],
    recovery_key: [0, () => RECOVERY_KEY],
    save_recovery_key: [400, () => null],
    change_passphrase: [400, () => null],
    set_paused: [
      0,
      (a) => {
        const f = withPath(a.folder);
        if (f) f.state = a.paused ? 'paused' : 'syncing';
        return null;
      },
    ],
    remove_folder: [
      0,
      (a) => {
        folders = folders.filter((f) => f.path !== a.folder);
        return null;
      },
    ],
    rename_device: [
      0,
      (a) => {
        const f = withPath(a.folder);
        if (f) f.device = a.name as string;
        return null;
      },
    ],
    scan_folder: [(a) => (a.measure === true ? 1200 : 300), (a) => sampleReport(a.measure === true)],
    explain_path: [0, (a) => explain(String(a.path))],
    repos: [0, (a) => (first(a.folder) ? sampleRepos() : [])],
    history_list: [
      0,
      (a) => ({
        keepDays,
        files: first(a.folder)
          ? SAMPLE_FILES.map((f) => ({
              path: f.path,
              deleted: f.deleted,
              atMs: load - f.age,
              by: f.by,
              versions: f.versions,
            }))
          : [],
      }),
    ],
    file_versions: [
      0,
      (a) => {
        const file = SAMPLE_FILES.find((f) => f.path === a.path);
        return file ? versionsOf(file, load) : [];
      },
    ],
    restore_version: [400, (a) => (a.replace ? a.path : restoredName(String(a.path)))],
    vault_settings: [0, () => ({ keepDays })],
    set_vault_settings: [
      0,
      (a) => {
        keepDays = a.keepDays as number;
        return null;
      },
    ],
    list_conflicts: [0, (a) => (first(a.folder) ? conflicts : [])],
    resolve_conflict: [
      0,
      (a) => {
        conflicts = conflicts.filter((c) => c.copy !== a.copy);
        if (folders.length > 0) folders[0].conflicts = conflicts.length;
        return null;
      },
    ],
    open_path: [0, () => null],
    reveal_path: [0, () => null],
    open_site: [0, () => null],
  };

  return (name, args = {}) => {
    sent.push([name, structuredClone(args)]);
    const entry = Object.prototype.hasOwnProperty.call(commands, name) ? commands[name] : undefined;
    if (!entry) return Promise.reject(new Error(`mock: unknown command ${name}`));
    const [wait, run] = entry;
    const delay = typeof wait === 'function' ? wait(args) : wait;
    // Copies, so that nothing the interface holds changes under it.
    return new Promise((resolve, reject) => {
      const answer = () => {
        try {
          resolve(structuredClone(run(args)));
        } catch (e) {
          reject(e);
        }
      };
      if (delay > 0) setTimeout(answer, delay);
      else answer();
    });
  };
}

declare global {
  interface Window {
    /** The commands the page's sample back end was sent, oldest first: for tests and the console. */
    sampleCalls?: [string, Args][];
  }
}

function pageRecord(): [string, Args][] | undefined {
  if (typeof window === 'undefined') return undefined;
  window.sampleCalls = [];
  return window.sampleCalls;
}

export const mock: Mock = createMock(typeof location === 'undefined' ? '' : location.search, Date.now(), pageRecord());
