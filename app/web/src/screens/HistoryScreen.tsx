// The History tab: the files of the selected folder edited or deleted within
// the history window, and below them every kept version of the chosen file,
// with a way to put an older one back over it or beside it.

import { Search } from 'lucide-preact';
import { useMemo, useState } from 'preact/hooks';
import { api } from '../core/api';
import { formatBytes, formatCount, formatTime, joinPath } from '../core/format';
import { useAction, usePoll, useToast } from '../core/hooks';
import type { ChangedFile, FolderStatus, Version } from '../core/types';
import { errorBanner, Spinner } from '../core/ui';
import type { ScreenProps } from './props';
import { Windowed } from './Windowed';

const HISTORY_MS = 3000;
const VERSIONS_MS = 3000;

export type ChangeKind = 'all' | 'edited' | 'deleted';

export function filterHistory(files: ChangedFile[], text: string, kind: ChangeKind): ChangedFile[] {
  const t = text.trim().toLowerCase();
  return files.filter(
    (f) =>
      (kind === 'all' || (kind === 'deleted') === f.deleted) &&
      (t === '' || f.path.toLowerCase().includes(t) || f.by.toLowerCase().includes(t)),
  );
}

/** The last "/"-separated part of a relative path. */
export const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1);

export function HistoryScreen({ folder, go }: ScreenProps) {
  const listing = usePoll(() => api.historyList(folder.path), HISTORY_MS, [folder.path]);
  const [text, setText] = useState('');
  const [kind, setKind] = useState<ChangeKind>('all');
  const [selected, setSelected] = useState<string | undefined>(undefined);
  const data = listing.data;
  const shown = useMemo(() => (data ? filterHistory(data.files, text, kind) : []), [data, text, kind]);
  const now = Date.now();

  let below = null;
  if (!data) {
    if (!listing.error) below = <Spinner />;
  } else if (shown.length === 0) {
    if (data.files.length > 0) below = 'Nothing matches the filter.';
    else if (data.keepDays === 0)
      below = (
        <>
          Version history is off. Turn it on in{' '}
          <button class="link" onClick={() => go('settings')}>
            Settings
          </button>
          .
        </>
      );
    else below = `No file was edited or deleted in the last ${data.keepDays} days.`;
  }

  return (
    <div class="panes">
      <div class="pane">
        <div class="filterbar">
          <Search size={13} class="faint" />
          <input
            class="input grow"
            style={{ maxWidth: 320 }}
            placeholder="Filter by path or computer"
            value={text}
            onInput={(e) => setText(e.currentTarget.value)}
          />
          <select class="input" value={kind} onChange={(e) => setKind(e.currentTarget.value as ChangeKind)}>
            <option value="all">Edited and deleted</option>
            <option value="edited">Edited</option>
            <option value="deleted">Deleted</option>
          </select>
          <span class="grow" />
          <span class="faint" title={`Versions are kept ${data ? data.keepDays : '…'} days (Settings)`}>
            {data ? `${formatCount(shown.length)} files · last ${data.keepDays} days` : ''}
          </span>
        </div>
        {listing.error && errorBanner(listing.error)}
        <table class="grid">
          <colgroup>
            <col style={{ width: 106 }} />
            <col />
            <col style={{ width: 70 }} />
            <col style={{ width: 110 }} />
            <col style={{ width: 70 }} />
          </colgroup>
          <thead>
            <tr>
              <th title="The latest change">Changed</th>
              <th>Path</th>
              <th>Now</th>
              <th>By</th>
              <th class="num">Versions</th>
            </tr>
          </thead>
          <Windowed items={shown} keyOf={(f) => f.path} columns={5}>
            {(f) => (
              <tr class={f.path === selected ? 'selected' : undefined} onClick={() => setSelected(f.path)}>
                <td class="mono faint">{formatTime(f.atMs, now)}</td>
                <td class="mono" title={f.path}>
                  {f.path}
                </td>
                {f.deleted ? <td class="tone-warn">deleted</td> : <td class="dim">edited</td>}
                <td>{f.by}</td>
                <td class="num">{f.versions}</td>
              </tr>
            )}
          </Windowed>
        </table>
        {below !== null && <div class="empty">{below}</div>}
      </div>
      <div class="pane">
        {selected === undefined ? (
          <div class="empty">Select a file to see its versions.</div>
        ) : (
          <FileVersionsPanel
            key={selected}
            folder={folder}
            path={selected}
            file={data?.files.find((f) => f.path === selected)}
          />
        )}
      </div>
    </div>
  );
}

interface PanelProps {
  folder: FolderStatus;
  path: string;
  /** The file's row in the last listing, if it is still listed. */
  file?: ChangedFile;
}

export function FileVersionsPanel({ folder, path, file }: PanelProps) {
  // A new version anywhere changes the file's time in the listing: read again.
  const versions = usePoll(() => api.fileVersions(folder.path, path), VERSIONS_MS, [folder.path, path, file?.atMs]);
  const action = useAction();
  const toast = useToast();
  const now = Date.now();

  const restore = async (v: Version, replace: boolean) => {
    let written = '';
    const ok = await action.run(`${v.id}:${replace}`, async () => {
      written = await api.restoreVersion(folder.path, path, v.id, replace);
    });
    if (!ok) return;
    const name = baseName(written);
    toast.show(
      replace ? `Restored ${name} to the version from ${formatTime(v.atMs)}` : `Restored beside it as ${name}`,
    );
    if (!replace) api.revealPath(joinPath(folder.path, written)).catch(() => {});
    versions.reload();
  };

  return (
    <>
      <div class="section">
        <span class="mono ellipsis" title={path}>
          {path}
        </span>
      </div>
      {action.error && errorBanner(action.error)}
      <table class="grid">
        <colgroup>
          <col style={{ width: 106 }} />
          <col style={{ width: 110 }} />
          <col style={{ width: 70 }} />
          <col />
          <col style={{ width: 150 }} />
        </colgroup>
        <thead>
          <tr>
            <th title="When this version was saved">Saved</th>
            <th>On</th>
            <th class="num">Size</th>
            <th>State</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {versions.data?.map((v) => (
            <tr key={v.id}>
              <td class="mono faint">{formatTime(v.atMs, now)}</td>
              <td>{v.by}</td>
              <td class="num">{v.deleted ? '' : formatBytes(v.size)}</td>
              <td>
                {v.deleted ? (
                  <span class="tone-warn">deleted</span>
                ) : v.replacedMs === null ? (
                  <span class="tone-ok">current</span>
                ) : (
                  <span class="dim">
                    replaced {formatTime(v.replacedMs, now)}
                    {v.replacedBy !== null && ` on ${v.replacedBy}`}
                  </span>
                )}
              </td>
              <td>
                {!v.deleted && v.replacedMs !== null && (
                  <span class="row">
                    <button
                      class="btn"
                      title="Put this version back over the file; the current one stays in history"
                      disabled={action.busy !== undefined}
                      onClick={() => restore(v, true)}
                    >
                      {action.busy === `${v.id}:true` && <Spinner />}
                      Restore
                    </button>
                    <button
                      class="btn flat"
                      title="Restore it beside the file, as a copy"
                      disabled={action.busy !== undefined}
                      onClick={() => restore(v, false)}
                    >
                      {action.busy === `${v.id}:false` && <Spinner />}
                      Copy
                    </button>
                  </span>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {toast.element}
    </>
  );
}
