import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FolderStatus, Overview, Progress, Proposal, Version } from '../../src/core/types';
import { createMock, type Mock } from '../../src/mock/mock';

const MiB = 1024 * 1024;
const MINUTE = 60_000;
const LOAD = Date.UTC(2026, 10, 3, 12, 0, 0);

const overview = (m: Mock) => m('overview') as Promise<Overview>;

afterEach(() => {
  vi.useRealTimers();
});

describe('the page-address switches', () => {
  it.each([
    ['', 'syncing', 'syncing', null],
    ['?sync=error', 'error', 'error', 'storage: connection reset by peer'],
    ['?sync=paused', 'paused', 'paused', null],
    ['?sync=starting', 'starting', 'starting', null],
    ['?sync=synced', 'synced', 'synced', null],
    // A state the interface does not know is taken as it is, and has no rank.
    ['?sync=weird', 'weird', 'synced', null],
  ])('%s: first folder %s, overall %s', async (search, first, overall, error) => {
    const { folders, state } = await overview(createMock(search, LOAD));
    expect(folders[0].state).toBe(first);
    expect(folders[0].error).toBe(error);
    expect(folders[1].state).toBe('synced');
    expect(state).toBe(overall);
  });

  it('?state=setup starts with no folders, and nothing belongs to any folder', async () => {
    const m = createMock('?state=setup', LOAD);
    expect(await overview(m)).toEqual({ folders: [], state: 'synced' });
    expect(await m('repos', { folder: '/home/you/Code' })).toEqual([]);
    expect(await m('list_conflicts', { folder: '/home/you/Code' })).toEqual([]);
    expect(((await m('history_list', { folder: '/home/you/Code' })) as { files: unknown[] }).files).toEqual([]);
  });

  it('?busy gives the first folder a busy project', async () => {
    expect((await overview(createMock('?busy=1', LOAD))).folders[0].busy).toEqual(['shop-api']);
    expect((await overview(createMock('?busy=', LOAD))).folders[0].busy).toEqual([]);
  });
});

describe('delayed commands', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('add_folder takes effect after its delay, naming the folder after its last slash', async () => {
    const m = createMock('?sync=paused', LOAD);
    const added = m('add_folder', {
      folder: '/media/you/work/site',
      storage: { kind: 's3', bucket: 'dev', prefix: '', endpoint: '', region: '', accessKeyId: '', secretAccessKey: '' },
      passphrase: 'x',
      recoveryKey: null,
      deviceName: 'DESK',
    });
    await vi.advanceTimersByTimeAsync(899);
    expect((await overview(m)).folders).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    await expect(added).resolves.toBeNull();
    const after = await overview(m);
    expect(after.state).toBe('syncing');
    expect(after.folders[2]).toMatchObject<Partial<FolderStatus>>({
      path: '/media/you/work/site',
      name: 'site',
      device: 'DESK',
      vault: 'dev on AWS S3',
      state: 'syncing',
      trackedFiles: 1200,
      uploadingBytes: 410 * MiB,
    });

    const plain = m('add_folder', { folder: 'site', storage: { kind: 'folder', path: '/media/you/v' }, deviceName: 'D' });
    await vi.advanceTimersByTimeAsync(900);
    await plain;
    expect((await overview(m)).folders[3]).toMatchObject({ name: 'site', vault: '/media/you/v' });
  });

  it('ranks the overall state, the earlier folder keeping a tie', async () => {
    const m = createMock('?sync=starting', LOAD);
    const added = m('add_folder_beside', { from: 'x', location: null, name: 'site', folder: '/home/you/site', passphrase: '', deviceName: 'D' });
    await vi.advanceTimersByTimeAsync(900);
    await added;
    const three = await overview(m);
    expect(three.folders.map((f) => f.state)).toEqual(['starting', 'synced', 'syncing']);
    expect(three.state).toBe('starting');
    await m('set_paused', { folder: '/home/you/Code', paused: true });
    expect((await overview(m)).state).toBe('syncing');
    await m('set_paused', { folder: '/home/you/site', paused: true });
    expect((await overview(m)).state).toBe('paused');
  });

  it('setup_open marks the folders already here at their proposed path as syncing', async () => {
    const m = createMock('', LOAD);
    const open = async () => {
      const answer = m('setup_open', { text: 'FERNHOLD-SETUP-1:00', code: '7KQ2-M9XD-4HTC' });
      await vi.advanceTimersByTimeAsync(700);
      return ((await answer) as Proposal).folders.map((f) => [f.here, f.syncing]);
    };
    expect(await open()).toEqual([
      ['/home/you/Code', true],
      ['/home/you/clients', false],
    ]);
    const joined = m('setup_join', { folders: [{ index: 1, path: '/home/you/clients' }], deviceName: 'DESK' });
    await vi.advanceTimersByTimeAsync(900);
    expect(await joined).toEqual(['/home/you/clients']);
    expect((await open()).every(([, syncing]) => syncing)).toBe(true);
  });

  it('setup_open refuses a blank code with its text', async () => {
    const m = createMock('', LOAD);
    const refused = m('setup_open', { text: 'FERNHOLD-SETUP-1:00', code: '  ' });
    const check = expect(refused).rejects.toBe("that code doesn't open this setup text");
    await vi.advanceTimersByTimeAsync(700);
    await check;
  });
});

describe('sample state', () => {
  it('finishes a copy after eight progress calls', async () => {
    const m = createMock('', LOAD);
    expect(await m('copy_stop')).toBeNull();
    expect(await m('copy_progress')).toBeNull();

    await m('copy_start', { folder: '/home/you/Code', prefix: '', target: '/media/you/copy' });
    let progress: Progress | undefined;
    for (let i = 1; i <= 8; i++) {
      progress = (await m('copy_progress')) as Progress;
      expect(progress.finished).toBe(i === 8);
    }
    expect(progress).toMatchObject({ filesDone: 1200, filesTotal: 1200, bytesDone: 400 * MiB, bytesTotal: 410 * MiB });
    expect(await m('copy_progress')).toMatchObject({ filesDone: 1200, bytesDone: 400 * MiB, stopped: false });

    await m('copy_start', { folder: '/home/you/Code', prefix: 'src', target: '/media/you/again' });
    await m('copy_stop');
    expect(await m('copy_progress')).toMatchObject({ target: '/media/you/again', filesDone: 0, finished: true, stopped: true });
  });

  it('records every command it is sent, unknown ones too, with a copy of its arguments', async () => {
    const sent: [string, Record<string, unknown>][] = [];
    const m = createMock('', LOAD, sent);
    const args = { limit: 2 };
    await m('activity', args);
    args.limit = 3;
    await m('no_such').catch(() => {});
    expect(sent).toEqual([
      ['activity', { limit: 2 }],
      ['no_such', {}],
    ]);
  });

  it('refuses window_shown, which only the shell answers, like any unknown command', async () => {
    const m = createMock('', LOAD);
    await expect(m('window_shown')).rejects.toThrow(/^mock: unknown command window_shown$/);
    await expect(m('toString')).rejects.toThrow('mock: unknown command toString');
  });

  it('gives the sample repositories, history and conflicts to whichever folder is first', async () => {
    const m = createMock('', LOAD);
    expect(await m('repos', { folder: '/media/you/work/clients' })).toEqual([]);
    await m('remove_folder', { folder: '/home/you/Code' });
    expect((await m('repos', { folder: '/media/you/work/clients' })) as unknown[]).toHaveLength(4);
    expect((await m('list_conflicts', { folder: '/media/you/work/clients' })) as unknown[]).toHaveLength(2);
  });

  it('resolving a conflict shrinks the list and the first folder count', async () => {
    const m = createMock('', LOAD);
    await m('resolve_conflict', { folder: 'x', copy: 'not a copy', keepCopy: false });
    expect((await overview(m)).folders[0].conflicts).toBe(2);
    const [first] = (await m('list_conflicts', { folder: '/home/you/Code' })) as { copy: string }[];
    await m('resolve_conflict', { folder: '/home/you/Code', copy: first.copy, keepCopy: true });
    expect((await overview(m)).folders[0].conflicts).toBe(1);
  });

  it('answers copies: changing an answer changes nothing inside', async () => {
    const m = createMock('', LOAD);
    (await overview(m)).folders[0].name = 'changed';
    expect((await overview(m)).folders[0].name).toBe('Code');
  });

  it('dates the versions of a file back by growing steps, each replaced by the next newer', async () => {
    const m = createMock('', LOAD);
    const versions = (await m('file_versions', { folder: 'any', path: 'tools/cli/build.sh' })) as Version[];
    const newest = LOAD - 5 * 60 * MINUTE;
    expect(versions.map((v) => v.atMs)).toEqual([newest, newest - 47 * MINUTE, newest - 141 * MINUTE, newest - 282 * MINUTE]);
    expect(versions.map((v) => v.by)).toEqual(['WORKSTATION', 'LAPTOP', 'WORKSTATION', 'WORKSTATION']);
    expect(versions[0]).toMatchObject({ size: 0, deleted: true, replacedMs: null, replacedBy: null });
    expect(versions[2]).toMatchObject({
      id: 'tools/cli/build.sh#2',
      size: 4274,
      deleted: false,
      replacedMs: versions[1].atMs,
      replacedBy: 'LAPTOP',
    });
    expect(await m('file_versions', { folder: 'any', path: 'nope' })).toEqual([]);
  });
});

describe('answers computed from the arguments', () => {
  const m = createMock('', LOAD);

  it.each([
    ['src/main.rs', 'src/main (version from 2026-11-03 091233Z).rs'],
    ['dist/app.tar.gz', 'dist/app.tar (version from 2026-11-03 091233Z).gz'],
    ['libs/render/README', 'libs/render/README (version from 2026-11-03 091233Z)'],
    ['v1.2/Makefile', 'v1.2/Makefile (version from 2026-11-03 091233Z)'],
    ['shop-api/.env', 'shop-api/.env (version from 2026-11-03 091233Z)'],
  ])('restore_version beside %s', async (path, restored) => {
    vi.useFakeTimers();
    const answer = m('restore_version', { folder: 'f', path, id: `${path}#1`, replace: false });
    await vi.advanceTimersByTimeAsync(400);
    expect(await answer).toBe(restored);
    const replaced = m('restore_version', { folder: 'f', path, id: `${path}#1`, replace: true });
    await vi.advanceTimersByTimeAsync(400);
    expect(await replaced).toBe(path);
  });

  it.each([
    ['web\\node_modules\\react\\.git\\x', false, 'node_modules is generated wherever it appears', 'web/node_modules', true],
    ['libs/render/.git/config', false, "git's own database; history lives on the git remote", 'libs/render/.git', true],
    ['libs/render/.git', false, "git's own database; history lives on the git remote", 'libs/render/.git', true],
    ['docs/missing.md', false, null, null, false],
    ['docs/notes.md', true, null, null, true],
  ])('explain_path %s', async (path, syncs, reason, at, exists) => {
    expect(await m('explain_path', { folder: 'f', path })).toEqual({ syncs, reason, at, exists });
  });
});

describe('wording', () => {
  // Every command with arguments that reach its answer; delays run on a fake clock.
  const calls: [string, Record<string, unknown>][] = [
    ['overview', {}],
    ['activity', { limit: 500 }],
    ['computer_name', {}],
    ['app_info', {}],
    ['vaults_beside', { from: '/home/you/Code' }],
    ['vault_beside', { from: '/home/you/Code', name: 'Notes' }],
    ['setup_create', {}],
    ['read_setup_file', { path: '/home/you/Downloads/Fernhold setup.txt' }],
    ['setup_open', { text: 'FERNHOLD-SETUP-1:00', code: '7KQ2-M9XD-4HTC' }],
    ['recovery_key', { folder: '/home/you/Code' }],
    ['scan_folder', { folder: '/home/you/Code', measure: true }],
    ['repos', { folder: '/home/you/Code' }],
    ['history_list', { folder: '/home/you/Code' }],
    ['list_conflicts', { folder: '/home/you/Code' }],
    ['builtin_rules', {}],
    ['update_status', {}],
  ];

  it('the sample data names Linux places only: paths under /home and /media, no drive letters', async () => {
    vi.useFakeTimers();
    const m = createMock('', LOAD);
    const answers = await Promise.all(
      calls.map(async ([name, args]) => {
        const answer = m(name, args);
        await vi.advanceTimersByTimeAsync(1200);
        return JSON.stringify(await answer);
      }),
    );
    const all = answers.join('\n');
    expect(all).not.toMatch(/\b[A-Z]:\\|\\\\|AppData|Windows|Keychain|\bMac\b|\/Users\/|\/Volumes\//);
    const paths = [...all.matchAll(/"(\/[^"]*)"/g)].map((p) => p[1]);
    expect(paths.length).toBeGreaterThan(3);
    for (const path of paths) expect(path).toMatch(/^\/(home|media)\/you\//);
  });
});
