// The Folders tab: every synced folder with its counters, and below the table
// the selected folder's details and actions, with "Download a copy".

import { Download, FolderOpen, Pause, Play, Unlink } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { api } from '../core/api';
import { pickFolder } from '../core/dialogs';
import { formatBytes, formatCount, plural } from '../core/format';
import { useAction, usePoll, useToast } from '../core/hooks';
import { fileManagerName } from '../core/platform';
import type { FolderStatus, Progress } from '../core/types';
import { errorBanner, Spinner, StateDot, stateLabel } from '../core/ui';
import type { ScreenProps } from './props';

const COPY_PROGRESS_MS = 500;

// The table's fixed columns take 720 px; the path keeps at least this much,
// and a narrower window scrolls the table sideways instead of hiding it.
const PATH_MIN = 140;

export function FoldersScreen({ folders, folder, setFolder, reload, go }: ScreenProps) {
  // Held here rather than in the details, which are made anew for each
  // selected folder: "Stopped syncing" outlives the folder it names.
  const toast = useToast();
  return (
    <>
      <table class="grid" style={{ minWidth: 720 + PATH_MIN }}>
        <colgroup>
          <col style={{ width: 110 }} />
          <col style={{ width: 130 }} />
          <col />
          <col style={{ width: 80 }} />
          <col style={{ width: 110 }} />
          <col style={{ width: 80 }} />
          <col style={{ width: 120 }} />
          <col style={{ width: 90 }} />
        </colgroup>
        <thead>
          <tr>
            <th>State</th>
            <th>Folder</th>
            <th>Path</th>
            <th class="num">Settling</th>
            <th class="num">To upload</th>
            <th class="num">Incoming</th>
            <th class="num">Synced</th>
            <th class="num">Vault</th>
          </tr>
        </thead>
        <tbody>
          {folders.map((f) => (
            <tr key={f.path} class={f.path === folder.path ? 'selected' : undefined} onClick={() => setFolder(f.path)}>
              <td>
                <StateDot state={f.state} /> {stateLabel(f.state)}
              </td>
              <td>
                <b>{f.name}</b>
              </td>
              <td class="mono dim" title={f.path}>
                {f.path}
              </td>
              <td class="num">{f.pending === 0 ? '' : f.pending}</td>
              <td class="num">
                {f.uploadingFiles === 0 ? '' : `${formatCount(f.uploadingFiles)} · ${formatBytes(f.uploadingBytes)}`}
              </td>
              <td class="num">{f.incoming === 0 ? '' : f.incoming}</td>
              <td class="num" title={plural(f.trackedFiles, 'file')}>
                {formatBytes(f.trackedBytes)}
              </td>
              <td class="num">
                {f.vaultStoredBytes === null ? <span class="faint">–</span> : formatBytes(f.vaultStoredBytes)}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <FolderDetails key={folder.path} folder={folder} reload={reload} go={go} toast={toast.show} />
      {toast.element}
    </>
  );
}

interface DetailsProps {
  folder: FolderStatus;
  reload: () => void;
  go: ScreenProps['go'];
  toast: (text: string) => void;
}

export function FolderDetails({ folder, reload, go, toast }: DetailsProps) {
  const [name, setName] = useState(folder.device ?? '');
  const [copying, setCopying] = useState(false);
  const action = useAction();
  const busy = action.busy !== undefined;
  const paused = folder.state === 'paused';

  // The overview is the truth: a name changed elsewhere replaces the field.
  useEffect(() => setName(folder.device ?? ''), [folder.device]);

  const act = async (what: string, work: () => Promise<unknown>, done: string) => {
    const ok = await action.run(what, work);
    reload();
    if (ok) toast(done);
  };
  const rename = () => act('name', () => api.renameDevice(folder.path, name), 'Renamed');
  const pause = () => act('pause', () => api.setPaused(folder.path, !paused), paused ? 'Resumed' : 'Paused');
  const stop = () => {
    const question = `Stop syncing ${folder.name}?\n\nThe files stay on this computer, and the vault keeps its copy.`;
    if (!window.confirm(question)) return;
    void act('remove', () => api.removeFolder(folder.path), `Stopped syncing ${folder.name}`);
  };

  return (
    <>
      <div class="section">{folder.name}</div>
      {folder.error && errorBanner(folder.error)}
      {action.error && errorBanner(action.error)}
      <div class="details">
        <span class="k">Path</span>
        <span class="v mono selectable ellipsis" title={folder.path}>
          {folder.path}
        </span>
        <span class="k">Vault</span>
        <span class="v ellipsis" title={folder.vault ?? undefined}>
          {folder.vault ?? <span class="faint">not connected</span>}
        </span>
        <span class="k">Vault storage</span>
        <span class="v">
          {folder.vaultStoredBytes === null ? (
            <span class="faint">not measured yet (the computer that cleans up reports it)</span>
          ) : (
            <>
              {formatBytes(folder.vaultStoredBytes)} stored, {formatBytes(folder.vaultLiveBytes ?? 0)} of it current
              files <span class="faint">(the rest is version history, cleaned up as it ages out)</span>
            </>
          )}
        </span>
        <span class="k">Synced here</span>
        <span class="v">
          {plural(folder.trackedFiles, 'file')}, {formatBytes(folder.trackedBytes)}
        </span>
        <span class="k">Git repositories</span>
        <span class="v">
          {folder.repos === 0 ? (
            <span class="faint">none</span>
          ) : (
            <>
              <span class="link" onClick={() => go('repos')}>
                {plural(folder.repos, 'repository', 'repositories')}
              </span>
              {folder.held > 0 && `, ${plural(folder.held, 'change')} held back`}
              {folder.reposAttention > 0 && <span class="tone-warn">, {folder.reposAttention} need attention</span>}
            </>
          )}
        </span>
        <span class="k">This computer</span>
        <span class="v row">
          <input
            class="input"
            style={{ width: 200 }}
            value={name}
            onInput={(e) => setName(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && name.trim() !== '') void rename();
            }}
          />
          <button class="btn" disabled={name.trim() === '' || name === folder.device || busy} onClick={rename}>
            {action.busy === 'name' && <Spinner />}
            Rename
          </button>
          <span class="faint ellipsis">shown on your other computers</span>
        </span>
      </div>
      <div class="actions">
        <button class="btn" disabled={busy} onClick={pause}>
          {action.busy === 'pause' ? <Spinner /> : paused ? <Play size={12} /> : <Pause size={12} />}
          {paused ? 'Resume' : 'Pause'}
        </button>
        <button class="btn" onClick={() => api.revealPath(folder.path).catch(() => {})}>
          <FolderOpen size={12} />
          Show in {fileManagerName}
        </button>
        {folder.vault !== null && (
          <button class="btn" onClick={() => setCopying(true)}>
            <Download size={12} />
            Download a copy…
          </button>
        )}
        <span class="grow" />
        <button class="btn danger" disabled={busy} onClick={stop}>
          {action.busy === 'remove' ? <Spinner /> : <Unlink size={12} />}
          Stop syncing
        </button>
      </div>
      {copying && <DownloadCopyPanel folder={folder} onClose={() => setCopying(false)} />}
    </>
  );
}

interface CopyProps {
  folder: FolderStatus;
  onClose: () => void;
}

/** The counts of a copy that has read the vault, and how it ended. */
export function progressText(p: Progress): string {
  const files = `${formatCount(p.filesDone)} of ${plural(p.filesTotal, 'file')}`;
  const counts = `${files}, ${formatBytes(p.bytesDone)} of ${formatBytes(p.bytesTotal)}`;
  if (p.stopped) return `${counts}: stopped`;
  if (p.finished) return `${counts}: done`;
  return counts;
}

export function DownloadCopyPanel({ folder, onClose }: CopyProps) {
  const [from, setFrom] = useState('');
  const [into, setInto] = useState('');
  const action = useAction();
  // The one copy the application runs or ran last, for whichever folder.
  const progress = usePoll(api.copyProgress, COPY_PROGRESS_MS);
  const p = progress.data ?? null;
  const running = p !== null && !p.finished;

  const download = async () => {
    await action.run('copy', () => api.copyStart(folder.path, from.trim(), into.trim()));
    progress.reload();
  };
  const stop = () => {
    api
      .copyStop()
      .catch(() => {})
      .then(progress.reload);
  };
  const browse = async () => {
    const picked = await pickFolder('Download the copy into');
    if (picked !== undefined) setInto(picked);
  };

  return (
    <>
      <div class="section">Download a copy</div>
      <div class="details">
        <span class="k" />
        <span class="v faint">
          The files as they are in the vault now, into a folder that doesn't sync: to look at everything, or to get
          files onto a computer that won't join. To set up a replacement computer, add this vault in Setup instead;
          that brings everything down and keeps it in sync.
        </span>
        <span class="k">From</span>
        <span class="v row">
          <input
            class="input mono"
            style={{ width: 260 }}
            placeholder="(everything)"
            spellcheck={false}
            disabled={running}
            value={from}
            onInput={(e) => setFrom(e.currentTarget.value)}
          />
          <span class="faint ellipsis">a subfolder, like project/src</span>
        </span>
        <span class="k">Into</span>
        <span class="v row">
          <input
            class="input mono grow"
            placeholder="an empty folder, not inside a synced one"
            spellcheck={false}
            disabled={running}
            value={into}
            onInput={(e) => setInto(e.currentTarget.value)}
          />
          <button class="btn" disabled={running} onClick={browse}>
            <FolderOpen size={12} />
            Browse
          </button>
        </span>
        {p !== null && (
          <>
            <span class="k">Progress</span>
            <span class="v row">
              {p.listing ? (
                <span class="dim row">
                  <Spinner size={11} /> reading the vault…
                </span>
              ) : p.error !== null ? (
                <span class="tone-bad selectable">{p.error}</span>
              ) : (
                <span class={p.finished ? 'tone-ok' : undefined}>{progressText(p)}</span>
              )}
              {p.finished && p.error === null && (
                <button class="btn" onClick={() => api.copyReveal().catch(() => {})}>
                  <FolderOpen size={12} />
                  Open
                </button>
              )}
            </span>
          </>
        )}
        {action.error && (
          <>
            <span class="k" />
            <span class="v tone-bad selectable">{action.error}</span>
          </>
        )}
      </div>
      <div class="actions">
        {running ? (
          <button class="btn" onClick={stop}>
            Stop
          </button>
        ) : (
          <button class="btn primary" disabled={into.trim() === '' || action.busy !== undefined} onClick={download}>
            {action.busy === 'copy' && <Spinner />}
            Download
          </button>
        )}
        <button class="btn" disabled={running} onClick={onClose}>
          Close
        </button>
      </div>
    </>
  );
}
