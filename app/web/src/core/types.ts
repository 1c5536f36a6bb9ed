// The records the back end's commands answer with, as the interface receives
// them (camelCase keys). Byte counts and times are plain numbers.

export type FolderState = 'synced' | 'syncing' | 'starting' | 'paused' | 'error';

export interface FolderStatus {
  path: string;
  name: string;
  device: string | null;
  vault: string | null;
  /** One of FolderState; other texts are shown as they are. */
  state: string;
  error: string | null;
  pending: number;
  uploadingFiles: number;
  uploadingBytes: number;
  incoming: number;
  trackedFiles: number;
  trackedBytes: number;
  busy: string[];
  conflicts: number;
  vaultStoredBytes: number | null;
  vaultLiveBytes: number | null;
  repos: number;
  held: number;
  reposAttention: number;
}

export interface Overview {
  folders: FolderStatus[];
  state: string;
}

export interface FeedItem {
  folder: string;
  atMs: number;
  kind: string;
  path: string;
  detail: string;
}

export interface RepoDevice {
  device: string;
  branch: string | null;
  head: string;
  state: 'in sync' | 'ahead' | 'other branch' | 'waiting' | 'held';
  note: string;
}

export interface RepoStatus {
  repo: string;
  branch: string | null;
  head: string | null;
  busy: string | null;
  devices: RepoDevice[];
  held: number;
  heldWhy: string[];
}

export interface AppInfo {
  version: string;
  dataDir: string;
  logsDir: string;
  crashes: number;
}

export interface Autostart {
  installed: boolean;
  enabled: boolean;
}

export interface UpdateStatus {
  canUpdate: boolean;
  whyNot: string | null;
  current: string;
  checkedMs: number | null;
  checking: boolean;
  available: string | null;
  notes: string;
  ready: boolean;
  error: string | null;
  auto: boolean;
}

export type StorageInput =
  | {
      kind: 's3';
      bucket: string;
      prefix: string;
      endpoint: string;
      region: string;
      accessKeyId: string;
      secretAccessKey: string;
    }
  | { kind: 'folder'; path: string };

export interface VaultHere {
  location: string;
  name: string;
  vault: string;
  usedBy: string | null;
}

export interface VaultBeside {
  vault: string;
  exists: boolean;
}

export interface SetupText {
  text: string;
  code: string;
}

export interface ProposedFolder {
  name: string;
  vault: string;
  there: string;
  here: string;
  syncing: boolean;
}

export interface Proposal {
  from: string;
  folders: ProposedFolder[];
}

export interface Chosen {
  index: number;
  path: string;
}

export interface Conflict {
  copy: string;
  original: string;
  from: string;
  when: string;
  originalExists: boolean;
}

export interface ChangedFile {
  path: string;
  deleted: boolean;
  atMs: number;
  by: string;
  versions: number;
}

export interface Listing {
  keepDays: number;
  files: ChangedFile[];
}

export interface Version {
  id: string;
  size: number;
  atMs: number;
  by: string;
  deleted: boolean;
  replacedMs: number | null;
  replacedBy: string | null;
}

export interface VaultSettings {
  keepDays: number;
}

export interface Progress {
  target: string;
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesTotal: number;
  listing: boolean;
  finished: boolean;
  stopped: boolean;
  error: string | null;
}

export interface Tally {
  files: number;
  bytes: number;
}

export interface Group {
  label: string;
  synced: Tally;
  skipped: Tally;
}

export interface Item {
  path: string;
  label: string;
  bytes: number;
  files: number;
}

export interface Report {
  synced: Tally;
  skipped: Tally;
  skippedFolders: number;
  measured: boolean;
  reasons: Group[];
  folders: Group[];
  biggestSkipped: Item[];
  suspects: Item[];
  seconds: number;
}

export interface Explained {
  syncs: boolean;
  reason: string | null;
  at: string | null;
  exists: boolean;
}

export interface BuiltinProject {
  name: string;
  markers: string[];
  generated: string[];
}

export interface Builtin {
  projects: BuiltinProject[];
  anywhere: string[];
  signatures: string[];
  clutter: string[];
}
