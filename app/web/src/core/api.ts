// Every command goes through callCommand: to the shell's bridge inside the
// shell, to the sample back end outside it. The sample back end is a module
// of its own, imported only on the second road, so the shell never loads it;
// the bundle that the program embeds is built without it altogether.

import * as bridge from './bridge';
import type {
  AppInfo,
  Autostart,
  Builtin,
  Chosen,
  Conflict,
  Explained,
  FeedItem,
  Listing,
  Overview,
  Progress,
  Proposal,
  RepoStatus,
  Report,
  SetupText,
  StorageInput,
  UpdateStatus,
  VaultBeside,
  VaultHere,
  VaultSettings,
  Version,
} from './types';

export type Args = Record<string, unknown>;

type Sample = (name: string, args: Args) => Promise<unknown>;
let sample: Promise<Sample> | undefined;

/** Sends one command; answers with its result or fails with its error. */
export function callCommand<T>(name: string, args?: Args): Promise<T> {
  if (bridge.insideShell) return bridge.invoke(name, args ?? {}) as Promise<T>;
  if (import.meta.env.MODE === 'production') return Promise.reject(new Error('not inside the desktop shell'));
  sample ??= import('../mock/mock').then((m) => m.mock);
  return sample.then((mock) => mock(name, args ?? {}) as Promise<T>);
}

/** A failure as the user sees it: the command's message, unchanged. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

const call = callCommand;

export const api = {
  overview: () => call<Overview>('overview'),
  activity: (limit: number) => call<FeedItem[]>('activity', { limit }),
  computerName: () => call<string>('computer_name'),
  appInfo: () => call<AppInfo>('app_info'),
  saveDiagnostics: (path: string) => call<null>('save_diagnostics', { path }),
  recoveryKey: (folder: string) => call<string>('recovery_key', { folder }),
  saveRecoveryKey: (folder: string, path: string) => call<null>('save_recovery_key', { folder, path }),
  changePassphrase: (folder: string, passphrase: string) =>
    call<null>('change_passphrase', { folder, passphrase }),
  rules: (folder: string) => call<string>('rules', { folder }),
  builtinRules: () => call<Builtin>('builtin_rules'),
  saveRules: (folder: string, text: string) => call<null>('save_rules', { folder, text }),
  vaultBeside: (from: string, name: string) => call<VaultBeside>('vault_beside', { from, name }),
  vaultsBeside: (from: string) => call<VaultHere[]>('vaults_beside', { from }),
  addFolderBeside: (
    from: string,
    location: string | null,
    name: string,
    folder: string,
    passphrase: string,
    deviceName: string,
  ) => call<null>('add_folder_beside', { from, location, name, folder, passphrase, deviceName }),
  autostart: () => call<Autostart>('autostart'),
  setAutostart: (on: boolean) => call<null>('set_autostart', { on }),
  updateStatus: () => call<UpdateStatus>('update_status'),
  updateCheck: () => call<null>('update_check'),
  updateInstall: () => call<null>('update_install'),
  setAutoUpdate: (on: boolean) => call<null>('set_auto_update', { on }),
  setupCreate: () => call<SetupText>('setup_create'),
  saveSetupText: (path: string, text: string) => call<null>('save_setup_text', { path, text }),
  readSetupFile: (path: string) => call<string>('read_setup_file', { path }),
  setupOpen: (text: string, code: string) => call<Proposal>('setup_open', { text, code }),
  setupJoin: (folders: Chosen[], deviceName: string) => call<string[]>('setup_join', { folders, deviceName }),
  copyStart: (folder: string, prefix: string, target: string) =>
    call<null>('copy_start', { folder, prefix, target }),
  copyProgress: () => call<Progress | null>('copy_progress'),
  copyStop: () => call<null>('copy_stop'),
  copyReveal: () => call<null>('copy_reveal'),
  openLogs: () => call<null>('open_logs'),
  vaultExists: (storage: StorageInput) => call<boolean>('vault_exists', { storage }),
  createVault: (storage: StorageInput, passphrase: string) => call<string>('create_vault', { storage, passphrase }),
  // The back end wants the key present: null says "no recovery key".
  addFolder: (folder: string, storage: StorageInput, passphrase: string, deviceName: string, recoveryKey?: string | null) =>
    call<null>('add_folder', { folder, storage, passphrase, recoveryKey: recoveryKey ?? null, deviceName }),
  setPaused: (folder: string, paused: boolean) => call<null>('set_paused', { folder, paused }),
  removeFolder: (folder: string) => call<null>('remove_folder', { folder }),
  renameDevice: (folder: string, name: string) => call<null>('rename_device', { folder, name }),
  scanFolder: (folder: string, measure: boolean) => call<Report>('scan_folder', { folder, measure }),
  explainPath: (folder: string, path: string) => call<Explained>('explain_path', { folder, path }),
  repos: (folder: string) => call<RepoStatus[]>('repos', { folder }),
  historyList: (folder: string) => call<Listing>('history_list', { folder }),
  fileVersions: (folder: string, path: string) => call<Version[]>('file_versions', { folder, path }),
  restoreVersion: (folder: string, path: string, id: string, replace: boolean) =>
    call<string>('restore_version', { folder, path, id, replace }),
  vaultSettings: (folder: string) => call<VaultSettings>('vault_settings', { folder }),
  setVaultSettings: (folder: string, keepDays: number) => call<null>('set_vault_settings', { folder, keepDays }),
  listConflicts: (folder: string) => call<Conflict[]>('list_conflicts', { folder }),
  resolveConflict: (folder: string, copy: string, keepCopy: boolean) =>
    call<null>('resolve_conflict', { folder, copy, keepCopy }),
  openPath: (path: string) => call<null>('open_path', { path }),
  openSite: (page: string) => call<null>('open_site', { page }),
  revealPath: (path: string) => call<null>('reveal_path', { path }),
};
