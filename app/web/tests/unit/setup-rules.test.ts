import { describe, expect, it } from 'vitest';
import type { Proposal, VaultHere } from '../../src/core/types';
import {
  baseName,
  canStart,
  chosenFolders,
  passphraseHint,
  passphraseReady,
  recoveryKeyComplete,
  siblingFor,
  slug,
  storageComplete,
  storageRecord,
  type Passphrase,
  type S3Fields,
  type StartInputs,
} from '../../src/screens/setup-rules';

const KEY = 'K7Q2M-9XD4H-TC3PW-R8VZN-6JB1E-Y5GSA-0F2KM-QX7TD-3HN9W-PZ4CR-8VB6J';
const key55 = KEY.replaceAll('-', '');

const set: Passphrase = { passphrase: '', again: '', acknowledged: false, useRecoveryKey: false, recoveryKey: '' };

describe('a new passphrase', () => {
  it.each<[string, Partial<Passphrase>, boolean, string | undefined]>([
    ['7 characters', { passphrase: '1234567', again: '1234567', acknowledged: true }, false, 'short'],
    ['8 characters', { passphrase: '12345678', again: '12345678', acknowledged: true }, true, undefined],
    ['8 characters, Again still empty', { passphrase: '12345678', acknowledged: true }, false, undefined],
    ['8 characters, Again differs', { passphrase: '12345678', again: '12345679', acknowledged: true }, false, 'mismatch'],
    ['Again differs only in a trailing blank', { passphrase: '12345678', again: '12345678 ', acknowledged: true }, false, 'mismatch'],
    ['8 characters, not ticked', { passphrase: '12345678', again: '12345678' }, false, undefined],
    // Characters, as the back end counts them, not UTF-16 units.
    ['7 characters of two units each', { passphrase: '🔑🔑🔑🔑🔑🔑🔑', again: '🔑🔑🔑🔑🔑🔑🔑', acknowledged: true }, false, 'short'],
    ['8 characters of several bytes', { passphrase: 'ééééüüüü', again: 'ééééüüüü', acknowledged: true }, true, undefined],
    ['a short one while Again differs says "short"', { passphrase: 'abc', again: 'abd', acknowledged: true }, false, 'short'],
  ])('%s', (_, fields, ready, hint) => {
    const p = { ...set, ...fields };
    expect(passphraseReady('new', p)).toBe(ready);
    expect(passphraseHint(p)).toBe(hint);
  });

  it('is needed in full before any vault check too', () => {
    expect(passphraseReady(undefined, { ...set, passphrase: 'x' })).toBe(false);
  });
});

describe('an existing vault', () => {
  it.each<[string, Partial<Passphrase>, boolean]>([
    ['any non-empty passphrase', { passphrase: 'x' }, true],
    ['an empty passphrase', { passphrase: '' }, false],
    ['the recovery key as shown', { useRecoveryKey: true, recoveryKey: KEY }, true],
    ['the recovery key without dashes', { useRecoveryKey: true, recoveryKey: key55 }, true],
    ['the recovery key with blanks and line breaks', { useRecoveryKey: true, recoveryKey: ` ${key55.slice(0, 20)}\n${key55.slice(20, 40)}\t- ${key55.slice(40)} \r\n` }, true],
    ['a recovery key of 54 characters', { useRecoveryKey: true, recoveryKey: key55.slice(1) }, false],
    ['a recovery key of 56 characters', { useRecoveryKey: true, recoveryKey: `${key55}Q` }, false],
    ['a recovery key of 54 characters and a dash', { useRecoveryKey: true, recoveryKey: `${KEY.slice(1)}-` }, false],
    // The letters are the back end's to judge.
    ['55 characters that are no key', { useRecoveryKey: true, recoveryKey: '!'.repeat(55) }, true],
    ['the recovery key chosen while the passphrase is typed', { passphrase: 'right', useRecoveryKey: true, recoveryKey: '' }, false],
  ])('%s', (_, fields, ready) => {
    expect(passphraseReady('existing', { ...set, ...fields })).toBe(ready);
  });

  it('counts 55 characters after blanks, line breaks and dashes are gone', () => {
    expect(recoveryKeyComplete(KEY)).toBe(true);
    expect(recoveryKeyComplete(`${KEY}\n`)).toBe(true);
    expect(recoveryKeyComplete(KEY.slice(0, -1))).toBe(false);
  });
});

const s3: S3Fields = {
  bucket: 'dev-sync',
  prefix: 'fernhold',
  endpoint: 'https://s3.us-west-004.backblazeb2.com',
  region: 'us-west-004',
  accessKeyId: 'KEYID',
  secretAccessKey: 'secret',
};

describe('storage', () => {
  it.each<[string, 's3' | 'folder' | 'beside', Partial<S3Fields>, string, boolean]>([
    ['s3 with bucket and key pair', 's3', {}, '', true],
    ['s3 with a blank bucket', 's3', { bucket: '  ' }, '', false],
    ['s3 without a key id', 's3', { accessKeyId: '' }, '', false],
    ['s3 without a secret', 's3', { secretAccessKey: ' ' }, '', false],
    ['s3 with no prefix, endpoint or region', 's3', { prefix: '', endpoint: '', region: '' }, '', true],
    ['a folder', 'folder', {}, '/media/you/Backup/vault', true],
    ['a blank folder', 'folder', {}, ' \t', false],
    ['beside, which needs no storage fields', 'beside', {}, '/media/you/Backup/vault', false],
  ])('%s', (_, kind, fields, folder, complete) => {
    expect(storageComplete(kind, { ...s3, ...fields }, folder)).toBe(complete);
  });

  it('goes to the back end as typed', () => {
    const typed = { ...s3, bucket: ' dev-sync ', prefix: '/p/q/ ' };
    expect(storageRecord('s3', typed, 'ignored')).toEqual({ kind: 's3', ...typed });
    expect(storageRecord('folder', typed, ' /media/you/v ')).toEqual({ kind: 'folder', path: ' /media/you/v ' });
  });
});

describe('the start button', () => {
  const ready: StartInputs = {
    ...set,
    kind: 's3',
    check: 'new',
    passphrase: '12345678',
    again: '12345678',
    acknowledged: true,
    folder: '/home/you/Code',
    deviceName: 'DESK',
    sibling: '',
    nameCheck: undefined,
  };
  const newName = { answer: { vault: 'dev-sync/fernhold-code on x', exists: false } };
  const oldName = { answer: { vault: 'dev-sync/fernhold-code on x', exists: true } };

  it.each<[string, Partial<StartInputs>, boolean]>([
    ['s3, new vault, all set', {}, true],
    ['folder, new vault, all set', { kind: 'folder' }, true],
    ['s3 before the vault check', { check: undefined }, false],
    ['folder before the vault check', { kind: 'folder', check: undefined }, false],
    ['s3 with a blank folder to sync', { folder: '  ' }, false],
    ['s3 with a blank device name', { deviceName: ' ' }, false],
    ['s3 with a short passphrase', { passphrase: '1234567', again: '1234567' }, false],
    ['s3, existing vault, its passphrase', { check: 'existing', passphrase: 'x', again: '', acknowledged: false }, true],
    ['folder, existing vault, recovery key', { kind: 'folder', check: 'existing', passphrase: '', useRecoveryKey: true, recoveryKey: KEY }, true],
    ['beside, sibling chosen, no passphrase', { kind: 'beside', check: undefined, passphrase: '', sibling: 's3://b/fernhold-code' }, true],
    ['beside, name not checked yet', { kind: 'beside', check: undefined, passphrase: 'p' }, false],
    ['beside, name check failed', { kind: 'beside', check: undefined, passphrase: 'p', nameCheck: { error: 'no' } }, false],
    ['beside, new vault without passphrase', { kind: 'beside', check: undefined, passphrase: '', nameCheck: newName }, false],
    ['beside, new vault with the other vault’s passphrase', { kind: 'beside', check: undefined, passphrase: 'p', nameCheck: newName }, true],
    ['beside, the name holds a vault already', { kind: 'beside', check: undefined, passphrase: '', nameCheck: oldName }, true],
    ['beside with a blank folder', { kind: 'beside', sibling: 's3://b/x', folder: '' }, false],
    ['beside with a blank device name', { kind: 'beside', sibling: 's3://b/x', deviceName: '' }, false],
  ])('%s', (_, fields, can) => {
    expect(canStart({ ...ready, ...fields })).toBe(can);
  });
});

describe('a chosen folder', () => {
  it.each([
    ['/home/you/My App', 'My App', 'my-app'],
    ['/home/you/My App/', 'My App', 'my-app'],
    ['/home/you/code//', 'code', 'code'],
    ['C:\\Users\\you\\Shop API\\', 'Shop API', 'shop-api'],
    ['/home/you/--Déjà vu!--', '--Déjà vu!--', 'd-j-vu'],
    ['/home/you/__a__b__', '__a__b__', 'a-b'],
    ['plain', 'plain', 'plain'],
    ['/home/you/!!!', '!!!', ''],
  ])('%s: base name %s, slug %s', (path, base, s) => {
    expect(baseName(path)).toBe(base);
    expect(slug(base)).toBe(s);
  });

  const vault = (name: string, usedBy: string | null = null): VaultHere => ({
    location: `s3://dev-sync/${name}`,
    name,
    vault: `dev-sync/${name} on x`,
    usedBy,
  });

  it.each<[string, string, VaultHere[], string | undefined]>([
    ['a sibling ending in -slug', '/home/you/My App', [vault('notes'), vault('vault-my-app')], 'vault-my-app'],
    ['a sibling named the slug', '/home/you/My App', [vault('my-app')], 'my-app'],
    ['a folder vault named after the folder', '/home/you/My App', [vault('work (My App)')], 'work (My App)'],
    ['the first of several', '/home/you/My App', [vault('a-my-app'), vault('my-app')], 'a-my-app'],
    ['none used here already', '/home/you/My App', [vault('my-app', '/home/you/Other'), vault('b-my-app')], 'b-my-app'],
    ['only one used here already', '/home/you/My App', [vault('my-app', '/home/you/Other')], undefined],
    ['a name that only contains the slug', '/home/you/app', [vault('apple'), vault('my-apps')], undefined],
    ['a name ending in the slug without a dash', '/home/you/app', [vault('myapp')], undefined],
    ['case ignored', '/home/you/Code', [vault('Fernhold-CODE')], 'Fernhold-CODE'],
    ['no siblings', '/home/you/Code', [], undefined],
  ])('%s', (_, path, siblings, expected) => {
    expect(siblingFor(path, siblings)?.name).toBe(expected);
  });
});

describe('the folders chosen from a proposal', () => {
  const proposal: Proposal = {
    from: 'LAPTOP',
    folders: [
      { name: 'Code', vault: 'v1', there: '/home/me/Code', here: '/home/you/Code', syncing: false },
      { name: 'clients', vault: 'v2', there: '/media/me/clients', here: '/home/you/clients', syncing: false },
      { name: 'notes', vault: 'v3', there: '/home/me/notes', here: '/home/you/notes', syncing: true },
    ],
  };
  const targets = proposal.folders.map((f) => f.here);

  it.each<[string, boolean[], string[], { index: number; path: string }[]]>([
    ['all ticked', [true, true, true], targets, [{ index: 0, path: '/home/you/Code' }, { index: 1, path: '/home/you/clients' }]],
    ['one unticked', [false, true, true], targets, [{ index: 1, path: '/home/you/clients' }]],
    ['a cleared target keeps the others’ positions', [true, true, true], ['', ...targets.slice(1)], [{ index: 1, path: '/home/you/clients' }]],
    ['a blank target', [true, true, true], [' ', ' /media/you/c ', ''], [{ index: 1, path: '/media/you/c' }]],
    ['nothing ticked', [false, false, false], targets, []],
  ])('%s', (_, ticks, t, chosen) => {
    expect(chosenFolders(proposal, ticks, t)).toEqual(chosen);
  });

  it('leaves nothing to choose when every folder syncs here already', () => {
    const all = { ...proposal, folders: proposal.folders.map((f) => ({ ...f, syncing: true })) };
    expect(chosenFolders(all, [true, true, true], targets)).toEqual([]);
  });
});
