// The Repositories tab: the git repositories inside the selected folder, where
// each stands here and on every other computer, and what is held back.

import { FolderOpen } from 'lucide-preact';
import { Fragment } from 'preact';
import { api } from '../core/api';
import { joinPath, shortHead } from '../core/format';
import { usePoll } from '../core/hooks';
import { fileManagerName } from '../core/platform';
import type { RepoDevice, RepoStatus } from '../core/types';
import type { ScreenProps } from './props';
import { Windowed } from './Windowed';

const REPOS_MS = 2000;

export const deviceStateTones: Record<RepoDevice['state'], string> = {
  'in sync': 'tone-ok',
  ahead: 'dim',
  'other branch': 'tone-dim',
  waiting: 'tone-info',
  held: 'tone-warn',
};

export function deviceStateTip(d: RepoDevice): string {
  switch (d.state) {
    case 'in sync':
      return 'Same commit on both.';
    case 'ahead':
      return `This computer has ${d.device}'s commit and more; ${d.device} follows this one.`;
    case 'other branch':
      return 'On another branch; its changes wait here until that branch is checked out.';
    default:
      return d.note;
  }
}

/** The line under a waiting or held computer, or none. */
export function noteText(d: RepoDevice): string | undefined {
  if ((d.state !== 'waiting' && d.state !== 'held') || d.note === '') return undefined;
  return d.note.startsWith(d.device) ? d.note : `${d.device}: ${d.note}`;
}

/** Rows of a repository in the table, its notes included. */
const rowsOf = (r: RepoStatus) =>
  Math.max(1, r.devices.length) + r.devices.filter((d) => noteText(d) !== undefined).length;

const Detached = () => <span class="faint">detached</span>;

export function RepositoriesScreen({ folder }: ScreenProps) {
  const repos = usePoll(() => api.repos(folder.path), REPOS_MS, [folder.path]);
  const list = repos.data;
  const reveal = (repo: string) => api.revealPath(joinPath(folder.path, repo)).catch(() => {});

  return (
    <>
      <div class="hint">
        Uncommitted work syncs as files. A commit made on another computer is followed here (the branch and index move
        to it; the working tree is left alone) once every file it changed has synced. Changes made on another branch
        wait until that branch is checked out here. Nothing is written into a repository while a merge, rebase or
        similar is in progress.
      </div>
      {/* Narrower than this, the Status column would be squeezed away; the
          table scrolls sideways instead. */}
      <table class="grid" style={{ minWidth: 840 }}>
        <colgroup>
          <col style={{ width: '20%' }} />
          <col style={{ width: '14%' }} />
          <col style={{ width: 92 }} />
          <col style={{ width: 110 }} />
          <col style={{ width: '14%' }} />
          <col style={{ width: 92 }} />
          <col />
          <col style={{ width: 48 }} />
        </colgroup>
        <thead>
          <tr>
            <th>Repository</th>
            <th>Branch here</th>
            <th>HEAD</th>
            <th>Other computer</th>
            <th>Its branch</th>
            <th>Its HEAD</th>
            <th>Status</th>
            <th class="num" title="Changes from other computers held back for this repository">
              Held
            </th>
          </tr>
        </thead>
        <Windowed items={list ?? []} keyOf={(r) => r.repo} rowsOf={rowsOf} columns={8}>
          {(r) => <RepositoryRows repo={r} reveal={reveal} />}
        </Windowed>
      </table>
      {list && list.length === 0 && (
        <div class="empty">
          No git repositories in {folder.name} yet. <FolderOpen size={12} /> Clone one into it and it shows up here.
        </div>
      )}
    </>
  );
}

interface RowsProps {
  repo: RepoStatus;
  reveal: (repo: string) => void;
}

export function RepositoryRows({ repo: r, reveal }: RowsProps) {
  const repoCells = (
    <>
      <td class="mono">
        <span
          class="link"
          title={`${r.repo || '(the folder itself)'}\nClick to show in ${fileManagerName}`}
          onClick={() => reveal(r.repo)}
        >
          {r.repo || '(root)'}
        </span>
      </td>
      <td title={r.busy ?? r.branch ?? 'detached HEAD'}>
        {r.branch ?? <Detached />}
        {r.busy && <span class="tone-warn"> · busy</span>}
      </td>
      <td class="mono dim" title={r.head ?? undefined}>
        {shortHead(r.head)}
      </td>
    </>
  );
  const heldCell = (
    <td class={`num ${r.held > 0 ? 'tone-warn' : 'faint'}`} title={r.heldWhy.join('\n')}>
      {r.held}
    </td>
  );

  if (r.devices.length === 0) {
    return (
      <tr class="group">
        {repoCells}
        <td colSpan={4} class="faint">
          not on another computer yet
        </td>
        {heldCell}
      </tr>
    );
  }
  return (
    <>
      {r.devices.map((d, i) => {
        const note = noteText(d);
        return (
          <Fragment key={i}>
            <tr class={i === 0 ? 'group' : undefined}>
              {i === 0 ? repoCells : <td colSpan={3} />}
              <td>{d.device}</td>
              <td title={d.branch ?? 'detached HEAD'}>{d.branch ?? <Detached />}</td>
              <td class={`mono ${d.head === r.head ? 'faint' : 'dim'}`} title={d.head}>
                {shortHead(d.head)}
              </td>
              <td class={deviceStateTones[d.state]} title={deviceStateTip(d)}>
                {d.state}
              </td>
              {i === 0 ? heldCell : <td />}
            </tr>
            {note !== undefined && (
              <tr>
                <td />
                <td colSpan={7} class={`wrap selectable ${d.state === 'held' ? 'tone-warn' : 'dim'}`}>
                  {note}
                </td>
              </tr>
            )}
          </Fragment>
        );
      })}
    </>
  );
}
