// The last step after a new vault was made: the recovery key, to be saved or
// copied and acknowledged before the main window comes up.

import { useState } from 'preact/hooks';
import { api } from '../core/api';
import { copyText, pickSavePath } from '../core/dialogs';
import { useAction } from '../core/hooks';
import { errorBanner, Logo } from '../core/ui';
import { ActionButton, Bare, Tick } from './form';

export interface RecoveryKeyProps {
  /** The new vault's recovery key. */
  recoveryKey: string;
  /** The folder that now syncs with it. */
  folder: string;
  onDone: (path?: string) => void;
}

export function RecoveryKeyScreen({ recoveryKey, folder, onDone }: RecoveryKeyProps) {
  const tracker = useAction();
  const [message, setMessage] = useState('');
  const [kept, setKept] = useState(false);

  const save = async () => {
    const path = await pickSavePath('Save the recovery key', 'Fernhold recovery key.txt').catch(() => undefined);
    if (path === undefined) return;
    if (await tracker.run('save', () => api.saveRecoveryKey(folder, path)))
      setMessage(`Saved to ${path}. Keep a copy off this computer too.`);
  };
  const copy = () =>
    copyText(recoveryKey).then(
      () => setMessage('Copied.'),
      () => {},
    );

  return (
    <div class="setup">
      <div class="setup-form">
        <h1 class="row">
          <Logo size={18} />
          Save the recovery key
        </h1>
        <p class="lede">
          If the passphrase is ever forgotten, this key lets a computer join the vault and set a new passphrase.
          Nobody else has it, not even Fernhold: lose both and the files in the vault can't be decrypted.
        </p>
        {tracker.error && errorBanner(tracker.error)}
        <div class="form">
          <label>Recovery key</label>
          <div class="mono selectable recovery-key">{recoveryKey}</div>
          <Bare>
            <ActionButton tracker={tracker} name="save" onClick={save}>
              Save as file…
            </ActionButton>
            <button class="btn" onClick={copy}>
              Copy
            </button>
            <span class="dim selectable">{message}</span>
          </Bare>
          <span />
          <Tick checked={kept} onChange={setKept} tone="tone-warn">
            I've kept it somewhere safe, not only on this computer (a password manager, or printed). It's also in
            Settings later.
          </Tick>
          <Bare>
            <button class="btn primary" disabled={!kept} onClick={() => onDone(folder)}>
              Continue
            </button>
          </Bare>
        </div>
      </div>
    </div>
  );
}
