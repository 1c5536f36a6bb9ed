import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../../src/core/api';
import type { Group, Report, RepoStatus } from '../../src/core/types';
import { newFolder } from '../../src/mock/mock';
import type { ScreenProps } from '../../src/screens/props';
import { RepositoriesScreen } from '../../src/screens/RepositoriesScreen';
import {
  editorRows,
  folderMeter,
  generatedText,
  markerText,
  projectPasses,
  realWorkShare,
  reasonMeters,
  WhatSyncsScreen,
} from '../../src/screens/WhatSyncsScreen';
import { deferred, flush } from './settle';

const group = (synced: number, skipped: number): Group => ({
  label: 'x',
  synced: { files: 0, bytes: synced },
  skipped: { files: 0, bytes: skipped },
});

describe('the report’s figures', () => {
  it.each([
    [6, 2, '75.0'],
    [1, 2, '33.3'],
    [0, 5, '0.0'],
    [5, 0, '100.0'],
    // Nothing at all is no real work, not a division by zero.
    [0, 0, '0.0'],
  ])('%d synced and %d skipped bytes: %s%% real work', (synced, skipped, share) => {
    expect(realWorkShare({ synced: { files: 0, bytes: synced }, skipped: { files: 0, bytes: skipped } })).toBe(share);
  });

  it('measures each rule against the largest, and at least against 1', () => {
    expect(reasonMeters([group(0, 400), group(0, 100), group(0, 0)])).toEqual([100, 25, 0]);
    expect(reasonMeters([group(0, 0), group(0, 0)])).toEqual([0, 0]);
    expect(reasonMeters([])).toEqual([]);
  });

  it.each([
    [3, 1, 75],
    [0, 7, 0],
    [7, 0, 100],
    [0, 0, 0],
  ])('a folder with %d synced and %d skipped bytes fills %d%%', (synced, skipped, percent) => {
    expect(folderMeter(group(synced, skipped))).toBe(percent);
  });
});

describe('built-in rules as people read them', () => {
  it.each([
    ['package.json', 'package.json'],
    ['@.git', 'inside .git'],
    ['.terraform/', '.terraform folder'],
    ['*.csproj', '*.csproj'],
  ])('marker %s reads %s', (marker, text) => {
    expect(markerText(marker)).toBe(text);
  });

  it.each([
    ['target', 'target'],
    ['dist!action.yml|action.yaml', 'dist (unless action.yml or action.yaml is beside it)'],
    ['out!Makefile', 'out (unless Makefile is beside it)'],
    ['build!', 'build'],
    ['a!b!c', 'a (unless b!c is beside it)'],
  ])('generated %s reads %s', (entry, text) => {
    expect(generatedText(entry)).toBe(text);
  });

  const jekyll = { name: 'Jekyll', markers: ['_config.yml', '@_site'], generated: ['_site', '.jekyll-cache!Gemfile'] };
  it.each([
    ['', true],
    ['  ', true],
    ['jek', true],
    // Entries as received, not as shown: "@" is in a marker, "!" in an entry.
    ['@', true],
    ['!gem', true],
    ['inside', false],
    ['unless', false],
    ['CONFIG', true],
    ['target', false],
  ])('filter "%s" lets the project through: %s', (filter, passes) => {
    expect(projectPasses(jekyll, filter)).toBe(passes);
  });
});

describe('the rules field', () => {
  it.each([
    ['', 5],
    ['a\nb\nc\nd', 5],
    ['a\nb\nc\nd\ne', 6],
    [Array(13).fill('x').join('\n'), 14],
    [Array(20).fill('x').join('\n'), 14],
  ])('%j takes %d rows', (text, rows) => {
    expect(editorRows(text)).toBe(rows);
  });
});



const FOLDER_A = newFolder('/home/you/a', 'a');
const FOLDER_B = newFolder('/home/you/b', 'b');

function props(folder = FOLDER_A): ScreenProps {
  return { folders: [FOLDER_A, FOLDER_B], folder, setFolder: () => {}, reload: () => {}, go: () => {} };
}

function report(files: number, measured: boolean): Report {
  return {
    synced: { files, bytes: 1000 },
    skipped: { files: 0, bytes: measured ? 3000 : 0 },
    skippedFolders: 2,
    measured,
    reasons: [],
    folders: [],
    biggestSkipped: [],
    suspects: [],
    seconds: 1.25,
  };
}

describe('screens that follow the selected folder', () => {
  let root: HTMLElement;
  beforeEach(() => {
    root = document.createElement('div');
    document.body.append(root);
    vi.spyOn(api, 'rules').mockResolvedValue('');
    vi.spyOn(api, 'builtinRules').mockResolvedValue({ projects: [], anywhere: [], signatures: [], clutter: [] });
  });
  afterEach(() => {
    act(() => render(null, root));
    root.remove();
    vi.restoreAllMocks();
  });

  const text = () => root.textContent ?? '';

  it('shows only the latest scan: a quick report after the measured one, and a folder left, are dropped', async () => {
    const scans: { folder: string; measure: boolean; answer: ReturnType<typeof deferred<Report>> }[] = [];
    vi.spyOn(api, 'scanFolder').mockImplementation((folder, measure) => {
      const answer = deferred<Report>();
      scans.push({ folder, measure, answer });
      return answer.promise;
    });
    act(() => render(<WhatSyncsScreen {...props()} />, root));
    expect(scans.map((s) => [s.folder, s.measure])).toEqual([
      ['/home/you/a', false],
      ['/home/you/a', true],
    ]);
    expect(text()).toContain('Scanning a…');

    scans[1].answer.resolve(report(11, true));
    await flush();
    expect(text()).toContain('Scanned 11 files in 1.3s.');
    scans[0].answer.resolve(report(10, false));
    await flush();
    expect(text()).toContain('Scanned 11 files in 1.3s.');
    expect(text()).not.toContain('measuring');

    // A rescan, then another folder before it answers: the first folder's
    // answers that come now show nowhere.
    act(() => (root.querySelector('button[title="Scan again"]') as HTMLButtonElement).click());
    act(() => render(<WhatSyncsScreen {...props(FOLDER_B)} />, root));
    expect(scans.map((s) => s.folder).slice(2)).toEqual(['/home/you/a', '/home/you/a', '/home/you/b', '/home/you/b']);
    expect(text()).toContain('Scanning b…');
    scans[3].answer.resolve(report(12, true));
    scans[2].answer.resolve(report(12, false));
    await flush();
    expect(text()).toContain('Scanning b…');
    scans[5].answer.resolve(report(99, true));
    await flush();
    expect(text()).toContain('Scanned 99 files in 1.3s.');
  });

  it('keeps the quick report when the measured scan fails, and lets Rescan start again', async () => {
    const scans: ReturnType<typeof deferred<Report>>[] = [];
    vi.spyOn(api, 'scanFolder').mockImplementation(() => {
      const answer = deferred<Report>();
      scans.push(answer);
      return answer.promise;
    });
    act(() => render(<WhatSyncsScreen {...props()} />, root));
    const rescan = () => root.querySelector('button[title="Scan again"]') as HTMLButtonElement;
    expect(rescan().disabled).toBe(true);
    scans[0].resolve(report(10, false));
    scans[1].reject('walk failed');
    await flush();
    expect(text()).toContain('2 folders; measuring');
    expect(rescan().disabled).toBe(false);
    act(() => rescan().click());
    expect(scans).toHaveLength(4);
    expect(text()).toContain('Scanning a…');
  });

  it('drops repositories polled for the folder that was on screen before', async () => {
    const calls: { folder: string; answer: ReturnType<typeof deferred<RepoStatus[]>> }[] = [];
    vi.spyOn(api, 'repos').mockImplementation((folder) => {
      const answer = deferred<RepoStatus[]>();
      calls.push({ folder, answer });
      return answer.promise;
    });
    const repo = (name: string): RepoStatus => ({
      repo: name,
      branch: 'main',
      head: null,
      busy: null,
      devices: [],
      held: 0,
      heldWhy: [],
    });
    act(() => render(<RepositoriesScreen {...props()} />, root));
    act(() => render(<RepositoriesScreen {...props(FOLDER_B)} />, root));
    expect(calls.map((c) => c.folder)).toEqual(['/home/you/a', '/home/you/b']);
    calls[0].answer.resolve([repo('repo-of-a')]);
    await flush();
    expect(text()).not.toContain('repo-of-a');
    calls[1].answer.resolve([repo('repo-of-b')]);
    await flush();
    expect(text()).toContain('repo-of-b');
    expect(text()).toContain('not on another computer yet');
  });
});
