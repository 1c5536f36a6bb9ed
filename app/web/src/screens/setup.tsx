// The screen through which a folder starts syncing: by hand (a vault beside
// another folder's, in an S3-compatible bucket or in a folder on a drive),
// or from another computer's setup text. A new vault ends on its recovery key.

import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText } from '../core/api';
import { pickFolder } from '../core/dialogs';
import { formatBytes, formatCount } from '../core/format';
import { useAction } from '../core/hooks';
import { os, type Os } from '../core/platform';
import { storagePresets } from '../core/presets';
import type { Report, VaultHere } from '../core/types';
import { errorBanner, Logo, Spinner } from '../core/ui';
import { ActionButton, Bare, BrowseButton, CancelButton, Field, TextInput, Tick } from './form';
import { JoinForm } from './join';
import { RecoveryKeyScreen } from './recovery';
import {
  baseName,
  besideNewVault,
  canStart,
  passphraseHint,
  siblingFor,
  storageComplete,
  storageRecord,
  type NameCheck,
  type S3Fields,
  type StorageKind,
  type VaultCheck,
} from './setup-rules';

export interface SetupProps {
  /** Folders existed when the screen was shown. */
  adding: boolean;
  /** Called with the path of a folder that now syncs (none: the first). */
  onDone: (path?: string) => void;
  /** Present only when the user came through "Add folder". */
  onCancel?: () => void;
}

// Sentences that name the system's places.
const wording: Record<Os, { keyNote: string; vaultFolder: string; folder: string }> = {
  mac: {
    keyNote: 'Kept on this Mac only, protected by your login Keychain.',
    vaultFolder: '/Volumes/Backup/Fernhold vault',
    folder: '/Users/you/Code',
  },
  linux: {
    keyNote: 'Kept on this computer only, protected by your login keyring.',
    vaultFolder: '/media/you/Backup/Fernhold vault',
    folder: '/home/you/Code',
  },
  windows: {
    keyNote: 'Kept on this computer only, protected by your Windows account.',
    vaultFolder: 'E:\\Fernhold vault   \\\\nas\\backups\\fernhold',
    folder: 'C:\\Users\\you\\Code',
  },
};
const words = wording[os];

const NAME_CHECK_MS = 300;

interface Source {
  path: string;
  name: string;
}

const value = (e: Event) => (e.target as HTMLInputElement).value;

export function SetupScreen({ adding, onDone, onCancel }: SetupProps) {
  const [mode, setMode] = useState<'manual' | 'other'>('manual');
  const [kind, setKind] = useState<StorageKind>('s3');
  const [sources, setSources] = useState<Source[]>([]);
  const [source, setSource] = useState('');
  const [siblings, setSiblings] = useState<VaultHere[]>([]);
  const [sibling, setSibling] = useState('');
  const [vaultName, setVaultName] = useState('');
  const [nameEdited, setNameEdited] = useState(false);
  const [nameCheck, setNameCheck] = useState<NameCheck>(undefined);
  const [provider, setProvider] = useState('b2');
  const [s3, setS3] = useState<S3Fields>({
    bucket: '',
    prefix: 'fernhold',
    endpoint: storagePresets[0].endpoint,
    region: storagePresets[0].region,
    accessKeyId: '',
    secretAccessKey: '',
  });
  const [vaultFolder, setVaultFolder] = useState('');
  const [check, setCheck] = useState<VaultCheck>(undefined);
  const [passphrase, setPassphrase] = useState('');
  const [again, setAgain] = useState('');
  const [acknowledged, setAcknowledged] = useState(false);
  const [useRecoveryKey, setUseRecoveryKey] = useState(false);
  const [recoveryKey, setRecoveryKey] = useState('');
  const [folder, setFolder] = useState('');
  const [preview, setPreview] = useState<'scanning' | Report | undefined>(undefined);
  const [deviceName, setDeviceName] = useState('');
  const [newKey, setNewKey] = useState<{ key: string; folder: string } | undefined>(undefined);
  const tracker = useAction();

  // Answers that come after what they were asked for changed are dropped.
  const storageEdits = useRef(0);
  const chosenFolder = useRef(0);
  const nameAsked = useRef<string | undefined>(undefined);
  const siblingsRef = useRef(siblings);
  siblingsRef.current = siblings;

  useEffect(() => {
    api.computerName().then(setDeviceName, () => {});
    if (!adding) return;
    api.overview().then(
      (o) => {
        const withVault = o.folders.filter((f) => f.vault !== null).map((f) => ({ path: f.path, name: f.name }));
        setSources(withVault);
        if (withVault.length > 0) {
          setKind('beside');
          setSource(withVault[0].path);
        }
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    setSiblings([]);
    setSibling('');
    if (kind !== 'beside' || source === '') return undefined;
    let live = true;
    api.vaultsBeside(source).then(
      (list) => {
        if (live) setSiblings(list);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [kind, source]);

  // The name check waits until typing pauses, and takes only the answer for
  // the name that stands in the field now.
  useEffect(() => {
    setNameCheck(undefined);
    const name = vaultName.trim();
    if (kind !== 'beside' || source === '' || sibling !== '' || name === '') {
      nameAsked.current = undefined;
      return undefined;
    }
    const asked = `${source}\n${name}`;
    nameAsked.current = asked;
    const timer = setTimeout(() => {
      api.vaultBeside(source, name).then(
        (answer) => {
          if (nameAsked.current === asked) setNameCheck({ answer });
        },
        (e) => {
          if (nameAsked.current === asked) setNameCheck({ error: errorText(e) });
        },
      );
    }, NAME_CHECK_MS);
    return () => clearTimeout(timer);
  }, [kind, source, vaultName, sibling]);

  const storageEdited = () => {
    storageEdits.current++;
    setCheck(undefined);
    tracker.clearError();
  };
  const editS3 = (field: keyof S3Fields, v: string) => {
    setS3((old) => ({ ...old, [field]: v }));
    storageEdited();
  };

  const choose = (path: string) => {
    setFolder(path);
    if (!nameEdited) setVaultName(baseName(path));
    const match = siblingFor(path, siblingsRef.current);
    if (match) setSibling(match.location);
    const asked = ++chosenFolder.current;
    setPreview('scanning');
    api.scanFolder(path, false).then(
      (report) => {
        if (asked === chosenFolder.current) setPreview(report);
      },
      () => {
        if (asked === chosenFolder.current) setPreview(undefined);
      },
    );
  };

  const beside = { sibling, nameCheck };
  const newBeside = kind === 'beside' && besideNewVault(beside);
  const startable = canStart({
    kind,
    check,
    folder,
    deviceName,
    passphrase,
    again,
    acknowledged,
    useRecoveryKey,
    recoveryKey,
    ...beside,
  });

  const checkVault = () => {
    if (kind === 'beside') return;
    const asked = storageEdits.current;
    tracker.run('check', async () => {
      const exists = await api.vaultExists(storageRecord(kind, s3, vaultFolder));
      if (asked === storageEdits.current) setCheck(exists ? 'existing' : 'new');
    });
  };

  const start = () =>
    tracker.run('start', async () => {
      const path = folder.trim();
      const device = deviceName.trim();
      if (kind === 'beside') {
        await api.addFolderBeside(source, sibling || null, vaultName.trim(), path, passphrase, device);
        onDone(path);
        return;
      }
      const storage = storageRecord(kind, s3, vaultFolder);
      if (check === 'new') await api.createVault(storage, passphrase);
      const key = check === 'existing' && useRecoveryKey ? recoveryKey : null;
      await api.addFolder(path, storage, passphrase, device, key);
      if (check === 'new') setNewKey({ key: await api.recoveryKey(path), folder: path });
      else onDone(path);
    });

  if (newKey) return <RecoveryKeyScreen recoveryKey={newKey.key} folder={newKey.folder} onDone={onDone} />;

  const preset = storagePresets.find((p) => p.key === provider) ?? storagePresets[0];
  const chosenSibling = siblings.find((v) => v.location === sibling);
  const kinds: [StorageKind, string][] = [
    ['beside', 'Same storage as another folder'],
    ['s3', 'S3-compatible bucket'],
    ['folder', 'Folder (drive, NAS)'],
  ];

  const besideFields = (
    <>
      <Field label="Beside" id="setup-beside">
        <select
          id="setup-beside"
          class="input"
          value={source}
          onChange={(e) => {
            setSource(value(e));
            storageEdited();
          }}
        >
          {sources.map((s) => (
            <option key={s.path} value={s.path}>
              {`${s.name}'s vault (${s.path})`}
            </option>
          ))}
        </select>
      </Field>
      <Field label="Vault" id="setup-sibling">
        <select id="setup-sibling" class="input" value={sibling} onChange={(e) => setSibling(value(e))}>
          <option value="">A new vault</option>
          {siblings.map((v) => (
            <option key={v.location} value={v.location} disabled={v.usedBy !== null}>
              {`Join ${v.name}${v.usedBy !== null ? ` (synced here with ${v.usedBy})` : ''}`}
            </option>
          ))}
        </select>
      </Field>
      {chosenSibling ? (
        <div class="note">
          <span class="tone-ok">
            Joins {chosenSibling.vault}: this folder gets what's in it, under its own path here.
          </span>
        </div>
      ) : (
        <>
          <Field label="Vault name" id="setup-vault-name">
            <TextInput
              id="setup-vault-name"
              grow={false}
              style={{ width: '220px' }}
              placeholder="the folder's name"
              spellcheck={false}
              value={vaultName}
              onValue={(v) => {
                setVaultName(v);
                setNameEdited(true);
              }}
            />
          </Field>
          <NameCheckNote check={nameCheck} />
        </>
      )}
    </>
  );

  const s3Fields = (
    <>
      <Field label="Provider" id="setup-provider">
        <select
          id="setup-provider"
          class="input"
          value={provider}
          onChange={(e) => {
            const next = storagePresets.find((p) => p.key === value(e)) ?? storagePresets[0];
            setProvider(next.key);
            setS3((old) => ({ ...old, endpoint: next.endpoint, region: next.region }));
            storageEdited();
          }}
        >
          {storagePresets.map((p) => (
            <option key={p.key} value={p.key}>
              {p.name}
            </option>
          ))}
        </select>
      </Field>
      <div class="note">{preset.help}</div>
      <Field label="Bucket / folder">
        <TextInput
          aria-label="Bucket"
          placeholder="my-bucket"
          spellcheck={false}
          value={s3.bucket}
          onValue={(v) => editS3('bucket', v)}
        />
        <span class="faint">/</span>
        <TextInput
          aria-label="Folder in the bucket"
          placeholder="(optional)"
          spellcheck={false}
          value={s3.prefix}
          onValue={(v) => editS3('prefix', v)}
        />
      </Field>
      <Field label="Endpoint / region">
        <TextInput
          grow={false}
          style={{ flex: '3 1 0' }}
          aria-label="Endpoint"
          placeholder="(AWS)"
          spellcheck={false}
          value={s3.endpoint}
          onValue={(v) => editS3('endpoint', v)}
        />
        <TextInput
          grow={false}
          style={{ flex: '1 1 0' }}
          aria-label="Region"
          spellcheck={false}
          value={s3.region}
          onValue={(v) => editS3('region', v)}
        />
      </Field>
      <Field label="Access key ID" id="setup-key-id">
        <TextInput
          id="setup-key-id"
          mono
          spellcheck={false}
          value={s3.accessKeyId}
          onValue={(v) => editS3('accessKeyId', v)}
        />
      </Field>
      <Field label="Secret access key" id="setup-secret">
        <TextInput
          id="setup-secret"
          type="password"
          mono
          value={s3.secretAccessKey}
          onValue={(v) => editS3('secretAccessKey', v)}
        />
      </Field>
      <div class="note">{words.keyNote}</div>
    </>
  );

  const folderFields = (
    <>
      <Field label="Vault folder" id="setup-vault-folder">
        <TextInput
          id="setup-vault-folder"
          mono
          spellcheck={false}
          placeholder={words.vaultFolder}
          value={vaultFolder}
          onValue={(v) => {
            setVaultFolder(v);
            storageEdited();
          }}
        />
        <BrowseButton
          onClick={async () => {
            const path = await pickFolder('Choose the vault folder').catch(() => undefined);
            if (path === undefined) return;
            setVaultFolder(path);
            storageEdited();
          }}
        />
      </Field>
      <div class="note">Not inside the folder you sync.</div>
    </>
  );

  let passphraseFields;
  if (kind === 'beside') {
    passphraseFields = newBeside ? (
      <>
        <Field label="Passphrase" id="setup-passphrase">
          <TextInput id="setup-passphrase" type="password" value={passphrase} onValue={setPassphrase} />
        </Field>
        <div class="note">The other vault's: the new one opens with it too.</div>
      </>
    ) : (
      <div class="note">Nothing to type: this computer already has the key.</div>
    );
  } else if (check === 'existing' && useRecoveryKey) {
    passphraseFields = (
      <>
        <Field label="Recovery key" id="setup-recovery-key">
          <TextInput
            id="setup-recovery-key"
            mono
            spellcheck={false}
            placeholder="XXXXX-XXXXX-…"
            value={recoveryKey}
            onValue={setRecoveryKey}
          />
        </Field>
        <div class="note">
          The key saved when the vault was created, or from Settings on a computer that syncs.{' '}
          <button class="link" onClick={() => setUseRecoveryKey(false)}>
            Use the passphrase
          </button>
        </div>
      </>
    );
  } else {
    passphraseFields = (
      <>
        <Field label={check === 'existing' ? 'Vault passphrase' : 'New passphrase'} id="setup-passphrase">
          <TextInput
            id="setup-passphrase"
            type="password"
            value={passphrase}
            disabled={check === undefined}
            onValue={setPassphrase}
          />
        </Field>
        {check === 'existing' && (
          <div class="note">
            Forgot it?{' '}
            <button class="link" onClick={() => setUseRecoveryKey(true)}>
              Use the recovery key
            </button>
          </div>
        )}
        {check === 'new' && (
          <>
            <Field label="Again" id="setup-again">
              <TextInput id="setup-again" type="password" value={again} onValue={setAgain} />
            </Field>
            <PassphraseNote passphrase={passphrase} again={again} />
            <span />
            <Tick checked={acknowledged} onChange={setAcknowledged} tone="tone-warn">
              I've stored it safely. Nobody can recover it; next you get a recovery key, and without one of the two
              the vault can't be decrypted.
            </Tick>
          </>
        )}
      </>
    );
  }

  return (
    <div class="setup">
      <div class="setup-form">
        <h1 class="row">
          <Logo size={18} />
          {adding ? 'Add a folder' : 'Set up Fernhold'}
        </h1>
        <p class="lede">
          Syncs real files between your computers, through an encrypted vault in storage you own. Junk (.git,
          node_modules, builds) stays home.
        </p>
        <div class="segmented" style={{ marginBottom: '10px' }}>
          <button class={mode === 'manual' ? 'on' : ''} onClick={() => setMode('manual')}>
            {adding ? 'Enter a vault' : 'First computer, or by hand'}
          </button>
          <button class={mode === 'other' ? 'on' : ''} onClick={() => setMode('other')}>
            From another computer
          </button>
        </div>
        {mode === 'other' ? (
          <JoinForm deviceName={deviceName} setDeviceName={setDeviceName} onDone={onDone} onCancel={onCancel} />
        ) : (
          <>
            {tracker.error && errorBanner(tracker.error)}
            <div class="form">
              <div class="form-section">1. Vault</div>
              <Field label="Stored in">
                <div class="segmented">
                  {kinds
                    .filter(([k]) => k !== 'beside' || sources.length > 0)
                    .map(([k, label]) => (
                      <button
                        key={k}
                        class={kind === k ? 'on' : ''}
                        onClick={() => {
                          setKind(k);
                          storageEdited();
                        }}
                      >
                        {label}
                      </button>
                    ))}
                </div>
              </Field>
              {kind === 'beside' && besideFields}
              {kind === 's3' && s3Fields}
              {kind === 'folder' && folderFields}
              {kind !== 'beside' && (
                <Bare>
                  <ActionButton
                    tracker={tracker}
                    name="check"
                    disabled={!storageComplete(kind, s3, vaultFolder)}
                    onClick={checkVault}
                  >
                    Check vault
                  </ActionButton>
                  {check === 'new' && <span class="dim">No vault there yet: a new one will be created.</span>}
                  {check === 'existing' && <span class="tone-ok">Vault found: this computer joins it.</span>}
                </Bare>
              )}

              <div class="form-section">2. Passphrase</div>
              {passphraseFields}

              <div class="form-section">3. Folder</div>
              <Field label="Folder to sync" id="setup-folder">
                <TextInput
                  id="setup-folder"
                  mono
                  spellcheck={false}
                  placeholder={words.folder}
                  value={folder}
                  onValue={setFolder}
                  onBlur={() => {
                    const path = folder.trim();
                    if (path !== '' && preview === undefined) choose(path);
                  }}
                />
                <BrowseButton
                  onClick={async () => {
                    const path = await pickFolder('Choose the folder to sync').catch(() => undefined);
                    if (path !== undefined) choose(path);
                  }}
                />
              </Field>
              <PreviewNote preview={preview} />
              <Field label="This computer" id="setup-device">
                <TextInput id="setup-device" value={deviceName} onValue={setDeviceName} />
              </Field>
              <div class="note">The name your other computers see.</div>
              <Bare>
                <ActionButton tracker={tracker} name="start" primary disabled={!startable} onClick={start}>
                  {kind !== 'beside' && check === 'new' ? 'Create vault and start syncing' : 'Start syncing'}
                </ActionButton>
                <CancelButton onCancel={onCancel} />
              </Bare>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

function NameCheckNote({ check }: { check: NameCheck }) {
  if (check === undefined)
    return (
      <div class="note">
        Each folder has its own vault; this one goes in the same storage, with the same passphrase and recovery key.
      </div>
    );
  if ('error' in check)
    return (
      <div class="note">
        <span class="tone-bad selectable">{check.error}</span>
      </div>
    );
  if (check.answer.exists)
    return (
      <div class="note">
        <span class="tone-ok">
          {check.answer.vault}: there already (made on another computer), so this computer joins it.
        </span>
      </div>
    );
  return <div class="note">{check.answer.vault}: a new vault, opened by the same passphrase and recovery key as the other.</div>;
}

function PassphraseNote({ passphrase, again }: { passphrase: string; again: string }) {
  const hint = passphraseHint({ passphrase, again });
  if (hint === 'short') return <div class="note">At least 8 characters; a few unrelated words work well.</div>;
  if (hint === 'mismatch')
    return (
      <div class="note">
        <span class="tone-bad">These don't match.</span>
      </div>
    );
  return <div class="note">&nbsp;</div>;
}

// Its line is kept while there is no preview: leaving the folder field starts
// a scan, and a line appearing then would move the button being clicked.
function PreviewNote({ preview }: { preview: 'scanning' | Report | undefined }) {
  if (preview === undefined) return <div class="note">&nbsp;</div>;
  if (preview === 'scanning')
    return (
      <div class="note row">
        <Spinner size={11} /> scanning…
      </div>
    );
  const reasons = preview.reasons
    .slice(0, 4)
    .map((r) => r.label)
    .join(', ');
  return (
    <div class="note">
      Syncs {formatBytes(preview.synced.bytes)} in {formatCount(preview.synced.files)} files; skips{' '}
      {formatCount(preview.skippedFolders)} folders ({reasons})
    </div>
  );
}
