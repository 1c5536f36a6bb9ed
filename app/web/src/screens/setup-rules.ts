// The setup screen's rules, apart from its drawing: which storage record it
// sends, when each button may be pressed, the vault name a folder suggests
// and which vault beside it a folder joins by itself.

import type { Chosen, Proposal, StorageInput, VaultBeside, VaultHere } from '../core/types';

export type StorageKind = 'beside' | 's3' | 'folder';
export type VaultCheck = 'new' | 'existing' | undefined;

export type S3Fields = Omit<Extract<StorageInput, { kind: 's3' }>, 'kind'>;

/** The answer of a name check beside another vault, or why it failed. */
export type NameCheck = { answer: VaultBeside } | { error: string } | undefined;

const blank = (s: string) => s.trim() === '';

/** What the back end gets as `storage`: the fields as typed, untrimmed. */
export function storageRecord(kind: 's3' | 'folder', s3: S3Fields, vaultFolder: string): StorageInput {
  return kind === 's3' ? { kind: 's3', ...s3 } : { kind: 'folder', path: vaultFolder };
}

export function storageComplete(kind: StorageKind, s3: S3Fields, vaultFolder: string): boolean {
  if (kind === 's3') return !blank(s3.bucket) && !blank(s3.accessKeyId) && !blank(s3.secretAccessKey);
  if (kind === 'folder') return !blank(vaultFolder);
  return false;
}

/** 55 characters once blanks, line breaks and dashes are gone; the back end judges the rest. */
export function recoveryKeyComplete(text: string): boolean {
  return text.replace(/[\s-]/g, '').length === 55;
}

// The back end counts characters, not UTF-16 units.
const characters = (s: string) => [...s].length;

export const MIN_PASSPHRASE = 8;

export interface Passphrase {
  passphrase: string;
  again: string;
  acknowledged: boolean;
  useRecoveryKey: boolean;
  recoveryKey: string;
}

export function passphraseReady(check: VaultCheck, p: Passphrase): boolean {
  if (check === 'existing') return p.useRecoveryKey ? recoveryKeyComplete(p.recoveryKey) : p.passphrase !== '';
  return characters(p.passphrase) >= MIN_PASSPHRASE && p.again === p.passphrase && p.acknowledged;
}

/** The hint under "Again": too short, not matching, or nothing. */
export function passphraseHint(p: Pick<Passphrase, 'passphrase' | 'again'>): 'short' | 'mismatch' | undefined {
  if (characters(p.passphrase) < MIN_PASSPHRASE) return 'short';
  if (p.again !== '' && p.again !== p.passphrase) return 'mismatch';
  return undefined;
}

export interface Beside {
  /** The location of the existing vault to join, or empty for a new one. */
  sibling: string;
  nameCheck: NameCheck;
}

export function besideSettled(b: Beside): boolean {
  return b.sibling !== '' || (b.nameCheck !== undefined && 'answer' in b.nameCheck);
}

export function besideNewVault(b: Beside): boolean {
  return b.sibling === '' && b.nameCheck !== undefined && 'answer' in b.nameCheck && !b.nameCheck.answer.exists;
}

export interface StartInputs extends Passphrase, Beside {
  kind: StorageKind;
  check: VaultCheck;
  folder: string;
  deviceName: string;
}

export function canStart(s: StartInputs): boolean {
  if (blank(s.folder) || blank(s.deviceName)) return false;
  if (s.kind === 'beside') return besideSettled(s) && (!besideNewVault(s) || s.passphrase !== '');
  return s.check !== undefined && passphraseReady(s.check, s);
}

/** The last component of a path, either separator, trailing ones ignored. */
export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  return trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1);
}

export function slug(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-/, '')
    .replace(/-$/, '');
}

/** The first vault beside, not used here yet, whose name says it is this folder's. */
export function siblingFor(folderPath: string, siblings: VaultHere[]): VaultHere | undefined {
  const base = baseName(folderPath);
  const s = slug(base);
  const lower = base.toLowerCase();
  return siblings.find((v) => {
    if (v.usedBy !== null) return false;
    const name = v.name.toLowerCase();
    return name.endsWith(`-${s}`) || name === s || name.endsWith(`(${lower})`);
  });
}

/** The folders of a proposal that go to `setup_join`: ticked, with a target, not syncing already. */
export function chosenFolders(proposal: Proposal, ticks: boolean[], targets: string[]): Chosen[] {
  const chosen: Chosen[] = [];
  proposal.folders.forEach((f, index) => {
    if (f.syncing || !ticks[index] || blank(targets[index] ?? '')) return;
    chosen.push({ index, path: targets[index].trim() });
  });
  return chosen;
}
