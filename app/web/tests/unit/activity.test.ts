import { afterEach, describe, expect, it, vi } from 'vitest';
import { api } from '../../src/core/api';
import type { FeedItem, FolderStatus } from '../../src/core/types';
import { newFolder } from '../../src/mock/mock';
import {
  filterFeed,
  formatDetail,
  isBookkeeping,
  kindLook,
  revealFeedPath,
  type FeedFilter,
} from '../../src/screens/ActivityScreen';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('formatDetail', () => {
  it.each([
    ['uploaded', 'commit 12: 0 changes, 0 bytes', "git state of this computer's repositories"],
    ['uploaded', 'commit 12: 3 changes, 6123 bytes', '3 changes, 6.0 KB new'],
    ['uploaded', 'commit 411: 1 changes, 4410 bytes', '1 changes, 4.3 KB new'],
    // One zero is not an empty commit.
    ['uploaded', 'commit 7: 0 changes, 512 bytes', '0 changes, 512 B new'],
    // Only the whole detail counts as a commit; its amount still reads as a size.
    ['uploaded', 'commit 7: 3 changes, 6123 bytes, retried', 'commit 7: 3 changes, 6.0 KB, retried'],
    ['captured', '4821 bytes', '4.7 KB'],
    ['captured', '12 bytes', '12 B'],
    ['captured', '4821 bytes of it', '4821 bytes of it'],
    [
      'cleanup',
      '41 packs deleted (512381120 bytes), 3 condemned, 0 needed again, 0 bytes repacked; 3350000000 bytes stored, 3190000000 in use',
      '41 packs deleted (489 MB), 3 condemned, 0 needed again, 0 bytes repacked; 3.1 GB stored, 3190000000 in use',
    ],
    ['cleanup', '2 packs deleted (999 bytes), 1000 bytes repacked', '2 packs deleted (999 bytes), 1000 B repacked'],
    ['error', 'Access is denied. (os error 5)', 'Access is denied. (os error 5)'],
    ['applied', 'from LAPTOP', 'from LAPTOP'],
  ])('%s "%s" reads "%s"', (kind, detail, text) => {
    expect(formatDetail(kind, detail)).toBe(text);
  });
});

describe('kinds', () => {
  it.each([
    ['captured', '4821 bytes', 'changed', 'dim'],
    ['applied', 'from LAPTOP', 'updated', 'tone-info'],
    ['applied', 'deleted on LAPTOP', 'removed', 'tone-info'],
    ['upload-retry', 'attempt 1', 'retry', 'tone-bad'],
    ['followed', 'main moved', 'git', 'tone-ok'],
    ['short-lived', '', 'temporary', 'dim'],
    ['hot', '', 'busy', 'tone-warn'],
    // A kind we don't know shows as it is, dimmed.
    ['teleported', '', 'teleported', 'dim'],
    ['constructor', '', 'constructor', 'dim'],
  ])('%s (%s) is labelled %s in %s', (kind, detail, label, tone) => {
    expect(kindLook({ kind, detail })).toEqual({ label, tone });
  });

  it.each([
    ['scanned', '', true],
    ['cooled', '', true],
    ['deferred', 'git is working', true],
    ['compacted', '3 segments', true],
    ['uploaded', 'commit 12: 0 changes, 0 bytes', true],
    ['uploaded', 'commit 12: 3 changes, 6123 bytes', false],
    ['uploaded', 'commit 12: 10 changes, 0 bytes', false],
    ['captured', '0 bytes', false],
  ])('%s "%s" is bookkeeping: %s', (kind, detail, expected) => {
    expect(isBookkeeping({ kind, detail })).toBe(expected);
  });
});

const item = (kind: string, path = '', detail = ''): FeedItem => ({ folder: 'Code', atMs: 0, kind, path, detail });

const FEED: FeedItem[] = [
  item('captured', 'src/Main.ts', '4821 bytes'),
  item('uploaded', '', 'commit 12: 0 changes, 0 bytes'),
  item('uploaded', '', 'commit 13: 3 changes, 6123 bytes'),
  item('conflict', 'docs/readme.md', 'other version kept as docs/readme (conflict LAPTOP 2026-11-02 143212Z).md'),
  item('held', 'shop-api', 'main is checked out here'),
  item('followed', 'shop-api', 'main moved to 9f2c41ab07'),
  item('error', 'tools/locked.db', 'Access is denied'),
  item('upload-retry', '', 'attempt 1'),
  item('scanned', '', '118 files'),
  item('deferred', 'libs/x.ts', 'git is working'),
  item('hot', 'site', 'holding its files'),
];

describe('filterFeed', () => {
  const shown = (filter: Partial<FeedFilter>) =>
    filterFeed(FEED, { text: '', kind: 'all', bookkeeping: false, ...filter }).map((i) => `${i.kind} ${i.path}`.trim());

  it.each<[Partial<FeedFilter>, string[]]>([
    [
      {},
      [
        'captured src/Main.ts',
        'uploaded',
        'conflict docs/readme.md',
        'held shop-api',
        'followed shop-api',
        'error tools/locked.db',
        'upload-retry',
        'hot site',
      ],
    ],
    [
      { bookkeeping: true },
      [
        'captured src/Main.ts',
        'uploaded',
        'uploaded',
        'conflict docs/readme.md',
        'held shop-api',
        'followed shop-api',
        'error tools/locked.db',
        'upload-retry',
        'scanned',
        'deferred libs/x.ts',
        'hot site',
      ],
    ],
    [{ kind: 'changes' }, ['captured src/Main.ts', 'uploaded', 'conflict docs/readme.md']],
    [{ kind: 'changes', bookkeeping: true }, ['captured src/Main.ts', 'uploaded', 'uploaded', 'conflict docs/readme.md']],
    [{ kind: 'git' }, ['held shop-api', 'followed shop-api']],
    [{ kind: 'problems' }, ['conflict docs/readme.md', 'held shop-api', 'error tools/locked.db', 'upload-retry']],
    // The kind as received, not its label ("changed").
    [{ text: 'captured' }, ['captured src/Main.ts']],
    [{ text: 'changed' }, []],
    // Paths and details, whatever the case, the filter trimmed.
    [{ text: '  MAIN.ts ' }, ['captured src/Main.ts']],
    [{ text: 'LAPTOP' }, ['conflict docs/readme.md']],
    [{ text: 'shop-api', kind: 'problems' }, ['held shop-api']],
    [{ text: 'git is', bookkeeping: false }, []],
    [{ text: 'git is', bookkeeping: true }, ['deferred libs/x.ts']],
  ])('%j', (filter, expected) => {
    expect(shown(filter)).toEqual(expected);
  });
});

describe('revealFeedPath', () => {
  const folder = (path: string, name: string): FolderStatus => newFolder(path, name);
  const folders = [folder('/home/a/Code', 'Code'), folder('/home/b/Code', 'Code'), folder('/home/c/site', 'site')];

  it('reveals the path in the folder of that name', async () => {
    const reveal = vi.spyOn(api, 'revealPath').mockResolvedValue(null);
    await revealFeedPath(folders, { ...item('captured', 'index.html'), folder: 'site' });
    expect(reveal.mock.calls).toEqual([['/home/c/site/index.html']]);
  });

  it('goes on to the next folder of the same name when the path is not in the first', async () => {
    const reveal = vi
      .spyOn(api, 'revealPath')
      .mockImplementation(async (path) => (path.startsWith('/home/a/') ? Promise.reject('No such file or directory (os error 2)') : null));
    await revealFeedPath(folders, item('captured', 'src/only-in-b.ts'));
    expect(reveal.mock.calls).toEqual([['/home/a/Code/src/only-in-b.ts'], ['/home/b/Code/src/only-in-b.ts']]);
  });

  it('stops at the first folder that shows it, and does nothing for an empty path or an unknown folder', async () => {
    const reveal = vi.spyOn(api, 'revealPath').mockResolvedValue(null);
    await revealFeedPath(folders, item('captured', 'README.md'));
    await revealFeedPath(folders, item('uploaded', ''));
    await revealFeedPath(folders, { ...item('captured', 'x'), folder: 'elsewhere' });
    expect(reveal.mock.calls).toEqual([['/home/a/Code/README.md']]);
  });
});
