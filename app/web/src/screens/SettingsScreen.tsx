// The Settings tab: the selected folder's vault (how long history is kept,
// the recovery key, the passphrase), a setup text for another computer, this
// computer's login item and updates, About, Diagnostics and how syncing works.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../core/api';
import { copyText, pickSavePath } from '../core/dialogs';
import { formatTime } from '../core/format';
import { useAction, usePoll, useToast } from '../core/hooks';
import { os, trayName, type Os } from '../core/platform';
import type { AppInfo, Autostart, SetupText, UpdateStatus } from '../core/types';
import { Spinner } from '../core/ui';
import type { ScreenProps } from './props';

const UPDATE_STATUS_MS = 2000;
export const MAX_KEEP_DAYS = 3650;

/** The days typed in the field: digits only, blanks around them allowed. */
export function keepDaysTyped(text: string | undefined): number | undefined {
  const t = (text ?? '').trim();
  return /^[0-9]+$/.test(t) ? Number(t) : undefined;
}

export const keptToast = (days: number) => (days === 0 ? 'Version history off' : `Old versions are kept ${days} days`);

/** The name proposed for the diagnostics file: the time in UTC, to the minute. */
export function diagnosticsName(now: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  const day = `${now.getUTCFullYear()}-${two(now.getUTCMonth() + 1)}-${two(now.getUTCDate())}`;
  return `Fernhold diagnostics ${day} ${two(now.getUTCHours())}${two(now.getUTCMinutes())}.txt`;
}

export interface UpdateRow {
  text: string;
  tone?: 'faint' | 'tone-ok';
  button?: 'restart' | 'check' | 'check-disabled';
}

/** What the Updates row says and offers: the first case that holds. */
export function updateRow(s: UpdateStatus | undefined, now?: number): UpdateRow | undefined {
  if (!s) return undefined;
  if (!s.canUpdate) return { text: `Fernhold ${s.current}: ${s.whyNot ?? ''}`, tone: 'faint' };
  if (s.ready)
    return { text: `Fernhold ${s.available} is ready (this is ${s.current})`, tone: 'tone-ok', button: 'restart' };
  if (s.checking) return { text: `Fernhold ${s.current}: looking for updates…`, button: 'check-disabled' };
  if (s.available !== null) return { text: `Fernhold ${s.current}: downloading ${s.available}…`, button: 'check' };
  if (s.checkedMs !== null)
    return {
      text: `Fernhold ${s.current}, up to date (looked at ${formatTime(s.checkedMs, now)})`,
      button: 'check',
    };
  return { text: `Fernhold ${s.current}`, button: 'check' };
}

export interface SettingsWords {
  loginLabel: string;
  /** The end of "Start Fernhold in the … when you …". */
  loginWhen: string;
  closing: string;
  locks: string;
}

export const settingsWordsFor: Record<Os, SettingsWords> = {
  mac: {
    loginLabel: 'Start at login',
    loginWhen: 'log in',
    closing: 'keeps syncing in the menu bar. Quit from its menu, or with ⌘Q.',
    locks: 'none: files are read with oplocks, and Fernhold steps aside the instant another program needs one.',
  },
  linux: {
    loginLabel: 'Start at login',
    loginWhen: 'log in',
    // Without a tray host the window still shows at start, and closing it
    // only hides it: a later start shows it again.
    closing:
      'keeps syncing in the tray. Quit from the tray menu. Where the desktop shows no tray, starting Fernhold ' +
      'again brings the window back, and logging out quits it.',
    // Linux locks no file for its readers: nobody waits, and a file that
    // changes while it is read is read again.
    locks:
      'none: files are read without locking them, so no other program ever waits for Fernhold; a file that ' +
      'changes while it is read is read again once it is quiet.',
  },
  windows: {
    loginLabel: 'Start at sign-in',
    loginWhen: 'sign in to Windows',
    closing: 'keeps syncing in the tray. Quit from the tray menu.',
    locks: 'none: files are read with oplocks, and Fernhold steps aside the instant another program needs one.',
  },
};

const words = settingsWordsFor[os];

const Row = ({ label, children }: { label?: string; children: ComponentChildren }) => (
  <>
    <span class="k">{label ?? ''}</span>
    <span class="v">{children}</span>
  </>
);

export function SettingsScreen({ folder }: ScreenProps) {
  const action = useAction();
  const toast = useToast();
  const busy = action.busy !== undefined;
  const status = usePoll(api.updateStatus, UPDATE_STATUS_MS);
  const [info, setInfo] = useState<AppInfo | undefined>(undefined);
  const [autostart, setAutostart] = useState<Autostart | undefined>(undefined);
  const [keepText, setKeepText] = useState<string | undefined>(undefined);
  const [savedKeep, setSavedKeep] = useState<number | undefined>(undefined);
  const [key, setKey] = useState<string | undefined>(undefined);
  const [pair, setPair] = useState<[string, string] | undefined>(undefined);
  const [setup, setSetup] = useState<SetupText | undefined>(undefined);
  const shownFolder = useRef(folder.path);

  useEffect(() => {
    api.appInfo().then(setInfo, () => {});
    api.autostart().then(setAutostart, () => {});
  }, []);

  // The vault's block belongs to the folder on screen: a change of folder
  // clears it and reads the new folder's settings.
  useEffect(() => {
    shownFolder.current = folder.path;
    setKey(undefined);
    setPair(undefined);
    setKeepText(undefined);
    setSavedKeep(undefined);
    api.vaultSettings(folder.path).then(
      (s) => {
        if (shownFolder.current !== folder.path) return;
        setKeepText(String(s.keepDays));
        setSavedKeep(s.keepDays);
      },
      () => {
        if (shownFolder.current === folder.path) setKeepText('');
      },
    );
  }, [folder.path]);

  const typed = keepDaysTyped(keepText);
  const saveKeep = async () => {
    if (typed === undefined) return;
    const days = typed;
    if (await action.run('keep', () => api.setVaultSettings(folder.path, days))) {
      setSavedKeep(days);
      toast.show(keptToast(days));
    }
  };

  const showKey = async () => {
    let shown = '';
    if (await action.run('key', async () => void (shown = await api.recoveryKey(folder.path)))) setKey(shown);
  };
  const saveAs = async (name: string, title: string, fileName: string, save: (path: string) => Promise<unknown>) => {
    const path = await pickSavePath(title, fileName);
    if (path === undefined) return;
    if (await action.run(name, () => save(path))) toast.show(`Saved to ${path}`);
  };

  const passphraseValid = pair !== undefined && pair[0].length >= 8 && pair[1] === pair[0];
  const changePassphrase = async () => {
    if (!pair || !passphraseValid) return;
    const passphrase = pair[0];
    if (await action.run('pass', () => api.changePassphrase(folder.path, passphrase))) {
      setPair(undefined);
      toast.show('Passphrase changed. Computers already syncing carry on as they are.');
    }
  };

  const createSetup = async () => {
    let made: SetupText | undefined;
    if (await action.run('setup', async () => void (made = await api.setupCreate()))) setSetup(made);
  };
  const copySetup = (text: string) => {
    copyText(text).then(() => toast.show('Setup text copied'), () => {});
  };

  const onLogin = (box: HTMLInputElement) => {
    const on = box.checked;
    // The box shows the login item as it is; it changes once the call has.
    box.checked = !on;
    void action.run('autostart', () => api.setAutostart(on)).then((ok) => {
      if (ok) setAutostart({ installed: true, enabled: on });
    });
  };

  const update = status.data;
  const row = updateRow(update);
  const spin = (name: string) => action.busy === name && <Spinner />;

  return (
    <>
      <div class="section">Vault of {folder.name}</div>
      <div class="details">
        <Row label="Version history">
          <span class="row">
            keep old versions of files for
            <input
              class="input num"
              style={{ width: 52 }}
              disabled={keepText === undefined}
              value={keepText ?? ''}
              onInput={(e) => setKeepText(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && typed !== undefined && typed <= MAX_KEEP_DAYS) void saveKeep();
              }}
            />
            days
            <button
              class="btn"
              disabled={typed === undefined || typed === savedKeep || typed > MAX_KEEP_DAYS || busy}
              onClick={saveKeep}
            >
              {spin('keep')}
              Save
            </button>
            {keepText === undefined && (
              <span class="faint">
                <Spinner />
              </span>
            )}
          </span>
        </Row>
        <Row>
          <span class="faint">
            For every computer on this vault. Edited and deleted files can be brought back from History until then; 0
            turns it off. Longer costs storage for every change made in that time.
          </span>
        </Row>
        <Row label="Recovery key">
          <span class="row">
            {key !== undefined ? (
              <span class="mono selectable">{key}</span>
            ) : (
              <button class="btn" onClick={showKey}>
                {spin('key')}
                Show
              </button>
            )}
            <button
              class="btn"
              disabled={busy}
              onClick={() =>
                saveAs('savekey', 'Save the recovery key', 'Fernhold recovery key.txt', (path) =>
                  api.saveRecoveryKey(folder.path, path),
                )
              }
            >
              {spin('savekey')}
              Save as file…
            </button>
          </span>
        </Row>
        <Row>
          <span class="faint">
            The way back in if the passphrase is forgotten: join with it, then set a new passphrase here. Anyone with it
            and the storage credentials can read the vault.
          </span>
        </Row>
        <Row label="Passphrase">
          {pair === undefined ? (
            <span class="row">
              <button class="btn" onClick={() => setPair(['', ''])}>
                Change…
              </button>
              <span class="faint">for joining new computers; those already syncing keep their saved key.</span>
            </span>
          ) : (
            <span class="row" style={{ flexWrap: 'wrap' }}>
              <input
                class="input"
                type="password"
                placeholder="new passphrase"
                value={pair[0]}
                onInput={(e) => setPair([e.currentTarget.value, pair[1]])}
              />
              <input
                class="input"
                type="password"
                placeholder="again"
                value={pair[1]}
                onInput={(e) => setPair([pair[0], e.currentTarget.value])}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && passphraseValid) void changePassphrase();
                }}
              />
              <button class="btn" disabled={!passphraseValid || busy} onClick={changePassphrase}>
                {spin('pass')}
                Change
              </button>
              <button class="btn" onClick={() => setPair(undefined)}>
                Cancel
              </button>
              {pair[0] !== '' && pair[0].length < 8 && <span class="faint">at least 8 characters</span>}
              {pair[1] !== '' && pair[1] !== pair[0] && <span class="tone-bad">doesn't match</span>}
            </span>
          )}
        </Row>
        {action.error && (
          <Row>
            <span class="tone-bad selectable">{action.error}</span>
          </Row>
        )}
      </div>

      <div class="section">Set up another computer</div>
      <div class="details">
        <Row>
          <span class="faint">
            Brings this computer's setup to a new one: every synced folder's vault, its storage credentials and key.
            There, only where the folders go is left to choose.
          </span>
        </Row>
        {setup === undefined ? (
          <Row>
            <button class="btn" disabled={busy} onClick={createSetup}>
              {spin('setup')}
              Create setup text
            </button>
          </Row>
        ) : (
          <>
            <Row label="1. Setup text">
              <span class="row">
                <span class="mono faint ellipsis" style={{ maxWidth: 300 }}>
                  {setup.text}
                </span>
                <button class="btn" onClick={() => copySetup(setup.text)}>
                  Copy
                </button>
                <button
                  class="btn"
                  disabled={busy}
                  onClick={() =>
                    saveAs('savesetup', 'Save the setup text', 'Fernhold setup.txt', (path) =>
                      api.saveSetupText(path, setup.text),
                    )
                  }
                >
                  {spin('savesetup')}
                  Save as file…
                </button>
              </span>
            </Row>
            <Row label="2. Code">
              <span class="row">
                <span class="recovery-key mono selectable">{setup.code}</span>
                <span class="faint">
                  to type there. Not sent with the text: the text alone opens nothing, the two together open the vault.
                </span>
              </span>
            </Row>
            <Row label="3. There">
              open Fernhold, choose <b>From another computer</b>, paste the text (or open the file), and type the code.
            </Row>
          </>
        )}
      </div>

      <div class="section">This computer</div>
      <div class="details">
        <Row label={words.loginLabel}>
          <span class="row">
            <label class="check">
              <input
                type="checkbox"
                checked={autostart?.enabled ?? false}
                disabled={autostart === undefined || !autostart.installed || busy}
                onChange={(e) => onLogin(e.currentTarget)}
              />
              Start Fernhold in the {trayName} when you {words.loginWhen}
            </label>
            {autostart !== undefined && !autostart.installed && <span class="faint">(the installed app only)</span>}
          </span>
        </Row>
        <Row label="Updates">
          {row === undefined ? (
            <span class="faint">
              <Spinner />
            </span>
          ) : (
            <span class="row">
              <span class={row.tone}>{row.text}</span>
              {row.button === 'restart' && (
                <button class="btn primary" disabled={busy} onClick={() => action.run('install', api.updateInstall)}>
                  {spin('install')}
                  Restart to update
                </button>
              )}
              {(row.button === 'check' || row.button === 'check-disabled') && (
                <button
                  class="btn"
                  disabled={row.button === 'check-disabled'}
                  onClick={() => api.updateCheck().then(status.reload, status.reload)}
                >
                  Check now
                </button>
              )}
            </span>
          )}
        </Row>
        {update?.error && (
          <Row>
            <span class="tone-bad selectable">{update.error}</span>
          </Row>
        )}
        {update && update.notes !== '' && update.available !== null && (
          <Row>
            <span class="faint">{update.notes}</span>
          </Row>
        )}
        {update?.canUpdate && (
          <Row>
            <label class="check">
              <input
                type="checkbox"
                checked={update.auto}
                onChange={(e) => api.setAutoUpdate(e.currentTarget.checked).then(status.reload, status.reload)}
              />
              Install updates on their own, when nothing is syncing and this window is closed
            </label>
          </Row>
        )}
      </div>

      <div class="section">About</div>
      <div class="details">
        <Row label="Version">Fernhold {info?.version ?? ''}</Row>
        <Row>
          <button class="link" onClick={() => api.openSite('contact.html').catch(() => {})}>
            Contact us
          </button>
        </Row>
        <Row label="Settings and state">
          <span class="mono selectable ellipsis" style={{ display: 'block' }} title={info?.dataDir}>
            {info?.dataDir ?? ''}
          </span>
        </Row>
        <Row label="Closing the window">{words.closing}</Row>
      </div>

      <div class="section">Diagnostics</div>
      <div class="details">
        <Row label="Log">
          <span class="row">
            <span class="mono selectable ellipsis" title={info?.logsDir}>
              {info?.logsDir ?? ''}
            </span>
            <button class="btn" onClick={() => action.run('logs', api.openLogs)}>
              {spin('logs')}
              Open folder
            </button>
          </span>
        </Row>
        <Row label="Crash reports">
          {info && info.crashes > 0 ? (
            <span class="tone-warn">{info.crashes} in the log folder</span>
          ) : (
            <span class="faint">none</span>
          )}
        </Row>
        <Row label="For a bug report">
          <span class="row">
            <button
              class="btn"
              disabled={busy}
              onClick={() => saveAs('diag', 'Save diagnostics', diagnosticsName(new Date()), api.saveDiagnostics)}
            >
              {spin('diag')}
              Save diagnostics…
            </button>
            <span class="faint">
              versions, each folder's state and recent activity, the log and crash reports. Folder and file names,
              never their contents, passphrases or keys.
            </span>
          </span>
        </Row>
      </div>

      <div class="section">How syncing works</div>
      <div class="details">
        <Row label="Edits">sync about 2 s after a file stops changing.</Row>
        <Row label="New files">wait a minute first, so temporary files from tests and builds are never uploaded.</Row>
        <Row label="Busy projects">a project rewritten by a build or checkout is left alone until it settles.</Row>
        <Row label="Locks">{words.locks}</Row>
        <Row label="What syncs">
          real files only. .git, node_modules, build output and caches are skipped by each project's rules; add a{' '}
          <span class="mono">.fernholdignore</span> (gitignore syntax) for more, or <span class="mono">!pattern</span>{' '}
          to bring something back.
        </Row>
        <Row label="Versions">
          every version of a file is kept for the history window (30 days unless changed above), then cleaned up, in
          two steps, so no computer ever loses data it still refers to. For anything older, use git.
        </Row>
        <Row label="Git">
          uncommitted work syncs; commits made elsewhere are followed; other branches' changes wait (see Repositories).
        </Row>
        <Row label="Encryption">
          files are encrypted on this computer before upload. Nobody can recover the passphrase; the recovery key above
          is the only other way in.
        </Row>
      </div>
      {toast.element}
    </>
  );
}
