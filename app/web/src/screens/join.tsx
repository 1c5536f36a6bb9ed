// Joining from another computer: its setup text and code open a proposal of
// its folders; the user picks which go where on this computer.

import { FolderOpen } from 'lucide-preact';
import { Fragment } from 'preact';
import { useState } from 'preact/hooks';
import { api } from '../core/api';
import { pickFolder, pickSetupFile } from '../core/dialogs';
import { useAction } from '../core/hooks';
import type { Proposal } from '../core/types';
import { errorBanner } from '../core/ui';
import { ActionButton, Bare, BrowseButton, CancelButton, Field, TextInput, Tick } from './form';
import { chosenFolders } from './setup-rules';

export interface JoinProps {
  /** Shared with the by-hand form. */
  deviceName: string;
  setDeviceName: (name: string) => void;
  onDone: (path?: string) => void;
  onCancel?: () => void;
}

export function JoinForm({ deviceName, setDeviceName, onDone, onCancel }: JoinProps) {
  const tracker = useAction();
  const [text, setText] = useState('');
  const [code, setCode] = useState('');
  const [proposal, setProposal] = useState<Proposal | undefined>(undefined);
  const [targets, setTargets] = useState<string[]>([]);
  const [ticks, setTicks] = useState<boolean[]>([]);
  const busy = tracker.busy !== undefined;
  const canOpen = text.trim() !== '' && code.trim() !== '';
  const chosen = proposal ? chosenFolders(proposal, ticks, targets) : [];

  const openFile = async () => {
    const path = await pickSetupFile('Open the setup file').catch(() => undefined);
    if (path === undefined) return;
    await tracker.run('file', async () => setText(await api.readSetupFile(path)));
  };
  const open = () =>
    tracker.run('open', async () => {
      const p = await api.setupOpen(text, code);
      setTargets(p.folders.map((f) => f.here));
      setTicks(p.folders.map((f) => !f.syncing));
      setProposal(p);
    });
  const join = () =>
    tracker.run('join', async () => {
      const joined = await api.setupJoin(chosen, deviceName.trim());
      onDone(joined[0]);
    });
  const back = () => {
    setProposal(undefined);
    tracker.clearError();
  };
  const setAt = <T,>(list: T[], i: number, v: T) => list.map((old, j) => (j === i ? v : old));
  const browse = async (i: number, name: string) => {
    const path = await pickFolder(`Where ${name} goes`).catch(() => undefined);
    if (path !== undefined) setTargets((t) => setAt(t, i, path));
  };

  return (
    <>
      {tracker.error && errorBanner(tracker.error)}
      <div class="form">
        <div class="note">
          On the computer that already syncs: Settings, Set up another computer. It shows a setup text and a code.
        </div>
        <Field label="Setup text" id="setup-text">
          <textarea
            id="setup-text"
            class="input mono grow"
            rows={3}
            spellcheck={false}
            placeholder="FERNHOLD-SETUP-1:…"
            value={text}
            disabled={proposal !== undefined}
            onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          />
          <button class="btn" disabled={proposal !== undefined} onClick={openFile}>
            <FolderOpen size={12} />
            Open file
          </button>
        </Field>
        <Field label="Code" id="setup-code">
          <TextInput
            id="setup-code"
            mono
            grow={false}
            style={{ width: '170px' }}
            spellcheck={false}
            placeholder="XXXX-XXXX-XXXX"
            value={code}
            disabled={proposal !== undefined}
            onValue={setCode}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && canOpen && !busy) open();
            }}
          />
        </Field>
        {proposal === undefined ? (
          <Bare>
            <ActionButton tracker={tracker} name="open" primary disabled={!canOpen} onClick={open}>
              Open
            </ActionButton>
            <CancelButton onCancel={onCancel} />
          </Bare>
        ) : (
          <>
            <div class="form-section">Folders from {proposal.from}</div>
            {proposal.folders.map((f, i) => {
              const off = f.syncing || !ticks[i];
              return (
                <Fragment key={i}>
                  <Tick checked={ticks[i]} disabled={f.syncing} onChange={(on) => setTicks((t) => setAt(t, i, on))}>
                    {f.name}
                  </Tick>
                  <div class="row">
                    <TextInput
                      mono
                      aria-label={`Where ${f.name} goes`}
                      spellcheck={false}
                      value={targets[i]}
                      disabled={off}
                      onValue={(v) => setTargets((t) => setAt(t, i, v))}
                    />
                    <BrowseButton disabled={off} onClick={() => browse(i, f.name)} />
                  </div>
                  <div class="note">
                    {f.syncing
                      ? 'already syncing here'
                      : `${f.vault}; was ${f.there} there. Made if it doesn't exist; files already in it are kept.`}
                  </div>
                </Fragment>
              );
            })}
            <Field label="This computer" id="join-device">
              <TextInput id="join-device" value={deviceName} onValue={setDeviceName} />
            </Field>
            <Bare>
              <ActionButton
                tracker={tracker}
                name="join"
                primary
                disabled={chosen.length === 0 || deviceName.trim() === ''}
                onClick={join}
              >
                Start syncing
              </ActionButton>
              <button class="btn" onClick={back}>
                Back
              </button>
            </Bare>
          </>
        )}
      </div>
    </>
  );
}
