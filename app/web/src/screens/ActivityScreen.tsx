// The Activity tab: what the engines of all folders did lately, newest first,
// with a text filter, a kind filter and the bookkeeping rows on request.

import { Search } from 'lucide-preact';
import { useMemo, useState } from 'preact/hooks';
import { api } from '../core/api';
import { formatBytes, formatTime, joinPath } from '../core/format';
import { usePoll } from '../core/hooks';
import { fileManagerName } from '../core/platform';
import type { FeedItem, FolderStatus } from '../core/types';
import type { ScreenProps } from './props';
import { Windowed } from './Windowed';

const FEED_MS = 1500;
const FEED_LIMIT = 500;

export type KindFilter = 'all' | 'changes' | 'git' | 'problems';

export const kindFilters: { key: KindFilter; label: string; kinds?: string[] }[] = [
  { key: 'all', label: 'All' },
  {
    key: 'changes',
    label: 'Changes',
    kinds: ['captured', 'deleted', 'uploaded', 'applied', 'received', 'merged', 'conflict'],
  },
  { key: 'git', label: 'Git', kinds: ['held', 'followed'] },
  { key: 'problems', label: 'Needs attention', kinds: ['error', 'upload-retry', 'conflict', 'held'] },
];

const kinds: Record<string, [label: string, tone: string]> = {
  captured: ['changed', 'dim'],
  deleted: ['deleted', 'dim'],
  hot: ['busy', 'tone-warn'],
  cooled: ['quiet', 'dim'],
  deferred: ['deferred', 'dim'],
  skipped: ['skipped', 'dim'],
  uploaded: ['uploaded', 'tone-ok'],
  'upload-retry': ['retry', 'tone-bad'],
  received: ['incoming', 'tone-info'],
  applied: ['updated', 'tone-info'],
  conflict: ['conflict', 'tone-warn'],
  merged: ['merged', 'tone-ok'],
  'short-lived': ['temporary', 'dim'],
  compacted: ['compacted', 'dim'],
  held: ['held', 'tone-warn'],
  followed: ['git', 'tone-ok'],
  cleanup: ['cleanup', 'dim'],
  error: ['error', 'tone-bad'],
  scanned: ['scanned', 'dim'],
};

/** The Event column's text and class; a kind we don't know shows as it is. */
export function kindLook(item: Pick<FeedItem, 'kind' | 'detail'>): { label: string; tone: string } {
  const known = Object.prototype.hasOwnProperty.call(kinds, item.kind) ? kinds[item.kind] : undefined;
  if (!known) return { label: item.kind, tone: 'dim' };
  if (item.kind === 'applied' && item.detail.startsWith('deleted')) return { label: 'removed', tone: known[1] };
  return { label: known[0], tone: known[1] };
}

const BOOKKEEPING = new Set(['scanned', 'cooled', 'deferred', 'compacted']);

/** Rows that say the engine is alive rather than that something changed. */
export function isBookkeeping(item: Pick<FeedItem, 'kind' | 'detail'>): boolean {
  return BOOKKEEPING.has(item.kind) || (item.kind === 'uploaded' && item.detail.endsWith(' 0 changes, 0 bytes'));
}

export interface FeedFilter {
  text: string;
  kind: KindFilter;
  bookkeeping: boolean;
}

export function filterFeed(items: FeedItem[], filter: FeedFilter): FeedItem[] {
  const text = filter.text.trim().toLowerCase();
  const through = kindFilters.find((f) => f.key === filter.kind)?.kinds;
  return items.filter(
    (item) =>
      (filter.bookkeeping || !isBookkeeping(item)) &&
      (!through || through.includes(item.kind)) &&
      (text === '' ||
        item.path.toLowerCase().includes(text) ||
        item.detail.toLowerCase().includes(text) ||
        item.kind.includes(text)),
  );
}

const COMMIT = /^commit \d+: (\d+) changes, (\d+) bytes$/;
const CAPTURED = /^(\d+) bytes$/;
const BIG_AMOUNT = /(\d{4,}) bytes/g;

/** A detail as people read it: byte amounts as sizes, empty commits named. */
export function formatDetail(kind: string, detail: string): string {
  const commit = COMMIT.exec(detail);
  if (commit) {
    const [, changes, bytes] = commit;
    if (changes === '0' && bytes === '0') return "git state of this computer's repositories";
    return `${changes} changes, ${formatBytes(Number(bytes))} new`;
  }
  if (kind === 'captured') {
    const captured = CAPTURED.exec(detail);
    return captured ? formatBytes(Number(captured[1])) : detail;
  }
  return detail.replace(BIG_AMOUNT, (_, digits: string) => formatBytes(Number(digits)));
}

/**
 * The folder an item's path lies in. The feed names a folder only by its
 * name, so where several synced folders share it the path is shown in the
 * first of them in which it can be revealed (it exists there).
 */
export async function revealFeedPath(folders: FolderStatus[], item: FeedItem): Promise<void> {
  if (item.path === '') return;
  for (const folder of folders.filter((f) => f.name === item.folder)) {
    try {
      await api.revealPath(joinPath(folder.path, item.path));
      return;
    } catch {
      // Not there (or not revealable): try the next folder of that name.
    }
  }
}

export function ActivityScreen({ folders }: ScreenProps) {
  const feed = usePoll(() => api.activity(FEED_LIMIT), FEED_MS);
  const [text, setText] = useState('');
  const [kind, setKind] = useState<KindFilter>('all');
  const [bookkeeping, setBookkeeping] = useState(false);
  const rows = feed.data;
  const shown = useMemo(
    () => (rows ? filterFeed(rows, { text, kind, bookkeeping }) : []),
    [rows, text, kind, bookkeeping],
  );
  const withFolder = folders.length > 1;
  const now = Date.now();

  return (
    <>
      <div class="filterbar">
        <Search size={13} class="faint" />
        <input
          class="input grow"
          style={{ maxWidth: 320 }}
          placeholder="Filter by path or detail"
          value={text}
          onInput={(e) => setText(e.currentTarget.value)}
        />
        <select class="input" value={kind} onChange={(e) => setKind(e.currentTarget.value as KindFilter)}>
          {kindFilters.map((f) => (
            <option key={f.key} value={f.key}>
              {f.label}
            </option>
          ))}
        </select>
        <label class="check dim">
          <input type="checkbox" checked={bookkeeping} onChange={(e) => setBookkeeping(e.currentTarget.checked)} />
          Bookkeeping
        </label>
        <span class="grow" />
        <span class="dim">{rows ? `${shown.length} of ${rows.length}` : 'loading'}</span>
      </div>
      <table class="grid">
        <colgroup>
          <col style={{ width: 92 }} />
          {withFolder && <col style={{ width: 100 }} />}
          <col style={{ width: 82 }} />
          <col />
          <col style={{ width: '38%' }} />
        </colgroup>
        <thead>
          <tr>
            <th>Time</th>
            {withFolder && <th>Folder</th>}
            <th>Event</th>
            <th>Path</th>
            <th>Detail</th>
          </tr>
        </thead>
        <Windowed items={shown} keyOf={(_, i) => String(i)} columns={withFolder ? 5 : 4}>
          {(item) => {
            const look = kindLook(item);
            return (
              <tr>
                <td class="mono faint">{formatTime(item.atMs, now)}</td>
                {withFolder && <td>{item.folder}</td>}
                <td class={look.tone}>{look.label}</td>
                <td class="mono">
                  {item.path !== '' && (
                    <span
                      class="link"
                      title={`${item.path}\nClick to show in ${fileManagerName}`}
                      onClick={() => void revealFeedPath(folders, item)}
                    >
                      {item.path}
                    </span>
                  )}
                </td>
                <td class="dim selectable" title={item.detail}>
                  {formatDetail(item.kind, item.detail)}
                </td>
              </tr>
            );
          }}
        </Windowed>
      </table>
      {rows && shown.length === 0 && (
        <div class="empty">
          {rows.length > 0
            ? 'Nothing matches the filter.'
            : 'Nothing has happened yet. Changes show up here as they sync.'}
        </div>
      )}
    </>
  );
}
