// The root of the page: loading, the setup screen or the main window with its
// header, tabs, the current tab's screen and the status bar.

import { FolderOpen, Pause, Play, Plus } from 'lucide-preact';
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api } from './core/api';
import { formatBytes, formatCount, plural } from './core/format';
import { useAction, usePoll } from './core/hooks';
import { fileManagerName } from './core/platform';
import type { FolderStatus, Overview } from './core/types';
import { Spinner, StateDot, stateLabel } from './core/ui';
import {
  ActivityScreen,
  ConflictsScreen,
  FoldersScreen,
  HistoryScreen,
  RepositoriesScreen,
  SettingsScreen,
  SetupScreen,
  WhatSyncsScreen,
} from './screens/screens';
import type { ScreenProps, TabKey } from './screens/props';

const OVERVIEW_MS = 1500;
const UPDATE_STATUS_MS = 30000;

interface Tab {
  key: TabKey;
  label: string;
  screen: ComponentType<ScreenProps>;
  badge?: (folders: FolderStatus[], selected: FolderStatus) => { text: string; class: string } | null;
}

const TABS: Tab[] = [
  { key: 'activity', label: 'Activity', screen: ActivityScreen },
  {
    key: 'folders',
    label: 'Folders',
    screen: FoldersScreen,
    badge: (folders) => (folders.some((f) => f.state === 'error') ? { text: '!', class: 'count alert' } : null),
  },
  {
    key: 'repos',
    label: 'Repositories',
    screen: RepositoriesScreen,
    badge: (_, selected) =>
      selected.repos > 0
        ? { text: String(selected.repos), class: selected.reposAttention > 0 ? 'count warn' : 'count' }
        : null,
  },
  { key: 'files', label: 'What syncs', screen: WhatSyncsScreen },
  { key: 'history', label: 'History', screen: HistoryScreen },
  {
    key: 'conflicts',
    label: 'Conflicts',
    screen: ConflictsScreen,
    badge: (folders) => {
      const sum = folders.reduce((n, f) => n + f.conflicts, 0);
      return sum > 0 ? { text: String(sum), class: 'count alert' } : null;
    },
  },
  { key: 'settings', label: 'Settings', screen: SettingsScreen },
];

export function App() {
  const overview = usePoll(api.overview, OVERVIEW_MS);
  const update = usePoll(api.updateStatus, UPDATE_STATUS_MS);
  const [tab, setTab] = useState<TabKey>('activity');
  const [adding, setAdding] = useState(false);
  const [selected, setSelected] = useState<string | undefined>(undefined);
  // Set once setup was shown for an empty folder list: it stays up until it
  // reports completion, even when the overview lists a folder meanwhile.
  const [firstRun, setFirstRun] = useState(false);
  const header = useAction();
  const empty = overview.data?.folders.length === 0;
  useEffect(() => {
    if (empty) setFirstRun(true);
  }, [empty]);

  const data = overview.data;
  if (!data) {
    return (
      <div class="empty">
        <Spinner size={16} />
      </div>
    );
  }

  const folders = data.folders;
  if (empty || adding || firstRun) {
    const done = (path?: string) => {
      setAdding(false);
      setFirstRun(false);
      setSelected(path);
      setTab('activity');
      overview.reload();
    };
    return (
      <SetupScreen
        adding={!empty && !firstRun}
        onDone={done}
        onCancel={adding ? () => setAdding(false) : undefined}
      />
    );
  }

  const folder = folders.find((f) => f.path === selected) ?? folders[0];
  const props: ScreenProps = {
    folders,
    folder,
    setFolder: setSelected,
    reload: overview.reload,
    go: setTab,
  };
  const current = TABS.find((t) => t.key === tab) ?? TABS[0];
  const Screen = current.screen;
  const paused = folder.state === 'paused';
  const status = update.data;

  return (
    <div class="shell">
      <div class="toolbar">
        {folders.length > 1 ? (
          <select
            class="input"
            value={folder.path}
            title={folder.path}
            onChange={(e) => setSelected((e.target as HTMLSelectElement).value)}
          >
            {folders.map((f) => (
              <option key={f.path} value={f.path}>
                {f.name}
              </option>
            ))}
          </select>
        ) : (
          <b class="ellipsis" title={folder.path}>
            {folder.name}
          </b>
        )}
        <span class="row dim" title={folder.error ?? undefined}>
          <StateDot state={folder.state} />
          {stateLabel(folder.state)}
        </span>
        <span class="grow" />
        {status?.ready && (
          <button
            class="btn primary"
            title={`Fernhold ${status.available} is downloaded. Fernhold restarts to install it.`}
            onClick={() => header.run('update', api.updateInstall)}
          >
            {header.busy === 'update' && <Spinner />}
            Restart to update
          </button>
        )}
        {header.error && (
          <span class="tone-bad ellipsis" title={header.error}>
            {header.error}
          </span>
        )}
        <button
          class="btn"
          disabled={header.busy !== undefined}
          title={paused ? 'Resume syncing this folder' : 'Pause syncing this folder'}
          onClick={async () => {
            await header.run('pause', () => api.setPaused(folder.path, !paused));
            overview.reload();
          }}
        >
          {header.busy === 'pause' ? <Spinner /> : paused ? <Play size={12} /> : <Pause size={12} />}
          {paused ? 'Resume' : 'Pause'}
        </button>
        <button
          class="btn"
          title={`Show in ${fileManagerName}`}
          onClick={() => api.revealPath(folder.path).catch(() => {})}
        >
          <FolderOpen size={12} />
          Open
        </button>
        <span class="sep" />
        <button class="btn" onClick={() => setAdding(true)}>
          <Plus size={12} />
          Add folder
        </button>
      </div>
      <div class="tabs">
        {TABS.map((t) => {
          const badge = t.badge?.(folders, folder);
          return (
            <button key={t.key} class={t.key === tab ? 'tab active' : 'tab'} onClick={() => setTab(t.key)}>
              {t.label}
              {badge && <span class={badge.class}>{badge.text}</span>}
            </button>
          );
        })}
      </div>
      <div class="view">
        <Screen key={current.key} {...props} />
      </div>
      <StatusBar overview={data} folder={folder} />
    </div>
  );
}

const sum = (folders: FolderStatus[], field: (f: FolderStatus) => number) =>
  folders.reduce((n, f) => n + field(f), 0);

export function StatusBar({ overview, folder }: { overview: Overview; folder: FolderStatus }) {
  const folders = overview.folders;
  const pending = sum(folders, (f) => f.pending);
  const uploadingFiles = sum(folders, (f) => f.uploadingFiles);
  const uploadingBytes = sum(folders, (f) => f.uploadingBytes);
  const incoming = sum(folders, (f) => f.incoming);
  const busy = folders.flatMap((f) => f.busy);
  let right = `${formatCount(folder.trackedFiles)} files · ${formatBytes(folder.trackedBytes)}`;
  if (folder.vaultStoredBytes !== null) right += ` · vault ${formatBytes(folder.vaultStoredBytes)}`;
  if (folder.device) right += ` · ${folder.device}`;
  return (
    <footer class="statusbar">
      <span class="row">
        <StateDot state={overview.state} />
        {stateLabel(overview.state)}
      </span>
      {pending > 0 && <span>{plural(pending, 'change')} settling</span>}
      {uploadingFiles > 0 && (
        <span>
          ↑ {plural(uploadingFiles, 'file')} · {formatBytes(uploadingBytes)}
        </span>
      )}
      {incoming > 0 && <span>↓ {plural(incoming, 'change')}</span>}
      {busy.length > 0 && (
        <span class="tone-warn ellipsis" title="Changing fast (a build or checkout); waiting until quiet">
          busy: {busy.join(', ')}
        </span>
      )}
      <span class="right ellipsis" title={right}>
        {right}
      </span>
    </footer>
  );
}
