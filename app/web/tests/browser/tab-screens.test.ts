// The Activity, Folders, Repositories and What syncs tabs in Chromium, on the
// sample back end (its call log shows what a screen sent) or on a stand-in
// for the shell where a case needs other records.
import { mkdirSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { FeedItem, RepoStatus } from '../../src/core/types';
import { cutTexts, folder, pages, sampleCalls, shellWith, type OpenOptions } from './harness';

const run = pages();

async function visit(options: OpenOptions = {}): Promise<Page> {
  const page = await run.visit(options);
  await page.locator('.shell').waitFor();
  return page;
}

const texts = (page: Page, selector: string) => page.locator(selector).allInnerTexts();
const goTo = (page: Page, label: string) => page.locator('.tabs .tab', { hasText: label }).click();
const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const calls = async (page: Page, name: string) =>
  (await sampleCalls(page)).filter(([n]) => n === name).map(([, args]) => args);
const shellCalls = async (page: Page, name: string) =>
  (await page.evaluate(() => (window as unknown as { shellCalls: [string, string][] }).shellCalls))
    .filter(([n]) => n === name)
    .map(([, args]) => JSON.parse(args));

// The rows of a table, without the fillers that stand for rows not drawn.
const ROWS = '.grid tbody tr:not(.filler)';

const ONE = folder({ path: '/home/you/Code', name: 'Code', state: 'syncing', vault: 'dev/code on s3.example.com' });

describe('Activity', () => {
  it('has a Folder column with two folders, filters by kind, text and bookkeeping, and reveals a path', async () => {
    const page = await visit();
    await page.locator(ROWS).first().waitFor();
    expect(await texts(page, '.grid th')).toEqual(['Time', 'Folder', 'Event', 'Path', 'Detail']);
    const counter = page.locator('.filterbar > span.dim');
    expect(await counter.innerText()).toBe('18 of 19');
    expect(await page.locator(ROWS).nth(1).locator('td').allInnerTexts()).toEqual([
      expect.any(String),
      'Code',
      'uploaded',
      '',
      '3 changes, 6.0 KB new',
    ]);

    await page.getByLabel('Bookkeeping').check();
    await page.locator('.filterbar > span.dim', { hasText: '19 of 19' }).waitFor();
    await page.locator('.filterbar select').selectOption('problems');
    expect(await texts(page, '.grid tbody td:nth-child(3)')).toEqual(['held', 'conflict', 'retry', 'error']);
    await page.locator('.filterbar select').selectOption('all');
    await page.getByPlaceholder('Filter by path or detail').fill('captured');
    expect(await texts(page, '.grid tbody td:nth-child(3)')).toEqual(['changed', 'changed', 'changed']);
    await page.getByPlaceholder('Filter by path or detail').fill('no such thing');
    expect(await texts(page, '.empty')).toEqual(['Nothing matches the filter.']);
    expect(await counter.innerText()).toBe('0 of 19');

    await page.getByPlaceholder('Filter by path or detail').fill('');
    const path = page.locator('.grid .link', { hasText: 'shop-api/src/cart.ts' });
    expect(await path.getAttribute('title')).toBe('shop-api/src/cart.ts\nClick to show in file manager');
    await path.click();
    await page.waitForFunction(() =>
      (window as unknown as { sampleCalls: [string][] }).sampleCalls.some(([n]) => n === 'reveal_path'),
    );
    expect(await calls(page, 'reveal_path')).toEqual([{ path: '/home/you/Code/shop-api/src/cart.ts' }]);
  });

  it('has no Folder column with one folder, and says when nothing has happened', async () => {
    const page = await visit({ shell: { ...shellWith({ folders: [ONE], state: 'syncing' }), activity: [] } });
    await page.locator('.empty').waitFor();
    expect(await texts(page, '.grid th')).toEqual(['Time', 'Event', 'Path', 'Detail']);
    expect(await texts(page, '.empty')).toEqual(['Nothing has happened yet. Changes show up here as they sync.']);
    expect(await page.locator('.filterbar > span.dim').innerText()).toBe('0 of 0');
  });
});

describe('Folders', () => {
  it('asks before it stops syncing: a declined question sends nothing, an accepted one removes the folder', async () => {
    const page = await visit();
    await goTo(page, 'Folders');
    const questions: string[] = [];
    page.once('dialog', (dialog) => {
      questions.push(dialog.message());
      void dialog.dismiss();
    });
    await button(page, 'Stop syncing').click();
    expect(questions).toEqual(['Stop syncing Code?\n\nThe files stay on this computer, and the vault keeps its copy.']);

    page.once('dialog', (dialog) => void dialog.accept());
    await button(page, 'Stop syncing').click();
    await page.locator('.toast', { hasText: 'Stopped syncing Code' }).waitFor();
    expect(await calls(page, 'remove_folder')).toEqual([{ folder: '/home/you/Code' }]);
    // The other folder is selected; with one folder left the header names it.
    await page.locator('.toolbar b', { hasText: 'clients' }).waitFor();
    expect(await texts(page, '.grid tbody td:nth-child(2)')).toEqual(['clients']);
    expect(await texts(page, '.section')).toEqual(['clients']);
  });

  it('renames this computer with the name as typed, and pauses and resumes', async () => {
    const page = await visit();
    await goTo(page, 'Folders');
    const field = page.locator('.details input');
    expect(await field.inputValue()).toBe('WORKSTATION');
    expect(await button(page, 'Rename').isDisabled()).toBe(true);
    await field.fill(' DESK ');
    await field.press('Enter');
    await page.locator('.toast', { hasText: 'Renamed' }).waitFor();
    expect(await calls(page, 'rename_device')).toEqual([{ folder: '/home/you/Code', name: ' DESK ' }]);
    // Once the overview has the new name, the field equals it.
    await page.locator('.details button:disabled', { hasText: 'Rename' }).waitFor();

    await page.locator('.actions').getByRole('button', { name: 'Pause' }).click();
    await page.locator('.toast', { hasText: 'Paused' }).waitFor();
    await page.locator('.actions').getByRole('button', { name: 'Resume' }).click();
    await page.locator('.toast', { hasText: 'Resumed' }).waitFor();
    expect(await calls(page, 'set_paused')).toEqual([
      { folder: '/home/you/Code', paused: true },
      { folder: '/home/you/Code', paused: false },
    ]);
  });

  it('downloads a copy to the end and offers to open it', async () => {
    const page = await visit();
    await goTo(page, 'Folders');
    await button(page, 'Download a copy…').click();
    expect(await button(page, 'Download').isDisabled()).toBe(true);
    await page.getByPlaceholder('(everything)').fill(' shop-api/src ');
    await page.getByPlaceholder('an empty folder, not inside a synced one').fill('/home/you/copy');
    await button(page, 'Download').click();
    // Running: only Stop, the fields held, Close unavailable.
    await button(page, 'Stop').waitFor();
    expect(await button(page, 'Close').isDisabled()).toBe(true);
    const done = page.locator('.details .tone-ok', { hasText: ': done' });
    await done.waitFor();
    expect(await done.innerText()).toBe('1,200 of 1,200 files, 400 MB of 410 MB: done');
    expect(await calls(page, 'copy_start')).toEqual([
      { folder: '/home/you/Code', prefix: 'shop-api/src', target: '/home/you/copy' },
    ]);
    await page.locator('.details').getByRole('button', { name: 'Open' }).click();
    await button(page, 'Download').waitFor();
    await page.waitForFunction(() =>
      (window as unknown as { sampleCalls: [string][] }).sampleCalls.some(([n]) => n === 'copy_reveal'),
    );
    await button(page, 'Close').click();
    expect(await page.getByText('Download a copy', { exact: true }).count()).toBe(0);
  });

  it('shows a folder without a vault as not connected, with nothing to download', async () => {
    const bare = folder({ path: '/home/you/Code', name: 'Code' });
    const page = await visit({ shell: shellWith({ folders: [bare], state: 'synced' }) });
    await goTo(page, 'Folders');
    const details = page.locator('.details');
    await details.waitFor();
    expect(await details.locator('.v').nth(1).innerText()).toBe('not connected');
    expect(await details.locator('.v').nth(2).innerText()).toBe('not measured yet (the computer that cleans up reports it)');
    expect(await details.locator('.v').nth(4).innerText()).toBe('none');
    expect(await button(page, 'Download a copy…').count()).toBe(0);
    expect(await texts(page, '.grid tbody td:nth-child(8)')).toEqual(['–']);
  });
});

const HEAD = '0123456789abcdef0123456789abcdef01234567';
const OTHER = 'fedcba9876543210fedcba9876543210fedcba98';

describe('Repositories', () => {
  it('puts the notes of waiting and held computers under them', async () => {
    const page = await visit();
    await goTo(page, 'Repositories');
    await page.locator(ROWS).first().waitFor();
    const notes = page.locator('.grid td.wrap');
    expect(await notes.allInnerTexts()).toEqual([
      'LAPTOP is at e5d4c3b2a1 on dev; this computer follows once that commit has arrived',
      'LAPTOP: a rebase is in progress',
    ]);
    expect(await notes.evaluateAll((cells) => cells.map((c) => c.className))).toEqual([
      'wrap selectable tone-warn',
      'wrap selectable dim',
    ]);
    expect(await texts(page, '.grid tbody tr.group td:first-child')).toEqual([
      'shop-api',
      'tools/cli',
      'site',
      'libs/render',
    ]);
    expect(await page.locator('td:nth-child(2)[title="a rebase is in progress"]').innerText()).toBe('main · busy');
  });

  it('shows detached heads, the folder itself as (root), and repositories no other computer has', async () => {
    const repos: RepoStatus[] = [
      { repo: '', branch: null, head: HEAD, busy: null, devices: [], held: 2, heldWhy: ['one', 'two'] },
      {
        repo: 'app',
        branch: 'main',
        head: HEAD,
        busy: null,
        devices: [
          { device: 'LAPTOP', branch: null, head: OTHER, state: 'ahead', note: '' },
          { device: 'TABLET', branch: 'main', head: HEAD, state: 'held', note: '' },
        ],
        held: 0,
        heldWhy: [],
      },
    ];
    const page = await visit({ shell: { ...shellWith({ folders: [ONE], state: 'syncing' }), repos } });
    await goTo(page, 'Repositories');
    const root = page.locator('.grid .link', { hasText: '(root)' });
    await root.waitFor();
    expect(await root.getAttribute('title')).toBe('(the folder itself)\nClick to show in file manager');
    const first = page.locator(ROWS).nth(0);
    expect(await first.locator('td').allInnerTexts()).toEqual([
      '(root)',
      'detached',
      HEAD.slice(0, 10),
      'not on another computer yet',
      '2',
    ]);
    expect(await first.locator('td').nth(1).getAttribute('title')).toBe('detached HEAD');
    expect(await first.locator('td').nth(4).getAttribute('title')).toBe('one\ntwo');
    const laptop = page.locator(ROWS).nth(1);
    expect(await laptop.locator('td').nth(4).innerText()).toBe('detached');
    expect(await laptop.locator('td').nth(4).getAttribute('title')).toBe('detached HEAD');
    expect(await laptop.locator('td').nth(6).getAttribute('title')).toBe(
      "This computer has LAPTOP's commit and more; LAPTOP follows this one.",
    );
    // Its HEAD: dim on another commit, faint on the same; a held computer
    // without a note gets no note row.
    expect(await laptop.locator('td').nth(5).getAttribute('class')).toBe('mono dim');
    const tablet = page.locator(ROWS).nth(2);
    expect(await tablet.locator('td').nth(3).getAttribute('class')).toBe('mono faint');
    expect(await page.locator(ROWS).count()).toBe(3);

    await root.click();
    await page.waitForFunction(() =>
      (window as unknown as { shellCalls: [string][] }).shellCalls.some(([n]) => n === 'reveal_path'),
    );
    expect(await shellCalls(page, 'reveal_path')).toEqual([{ path: '/home/you/Code' }]);
  });
});

describe('What syncs', () => {
  it('shows the quick report, then the measured one', async () => {
    const page = await visit();
    await goTo(page, 'What syncs');
    await page.getByText('4,212 folders; measuring').waitFor();
    await page.getByText('Scanned 695,025 files in 34.8s.').waitFor();
    expect(await page.locator('.details .v').nth(1).innerText()).toBe(
      '73.4 GB in 578,368 files, 4,212 folders (8.2% of this folder is real work)',
    );
    expect(await page.getByText('Biggest skipped folders').count()).toBe(1);
  });

  it('answers whether a path syncs, and where it was skipped', async () => {
    const page = await visit();
    await goTo(page, 'What syncs');
    const field = page.getByPlaceholder('Does this path sync?  web/node_modules/react/index.js');
    const answer = page.locator('.filterbar > span:not(.grow)');
    const ask = async (path: string, how: 'button' | 'enter') => {
      await field.fill(path);
      expect(await answer.count()).toBe(0);
      if (how === 'enter') await field.press('Enter');
      else await button(page, 'Check').click();
      await answer.waitFor();
      return [await answer.innerText(), await answer.getAttribute('title')];
    };
    expect(await ask('web\\node_modules\\x.js', 'button')).toEqual([
      'Skipped: node_modules is generated wherever it appears (inside web/node_modules)',
      'node_modules is generated wherever it appears (inside web/node_modules)',
    ]);
    expect(await ask(' web/node_modules ', 'enter')).toEqual([
      'Skipped: node_modules is generated wherever it appears',
      'node_modules is generated wherever it appears',
    ]);
    expect(await ask('missing/x.ts', 'enter')).toEqual(['No such file in this folder.', null]);
    expect(await ask('src/main.ts', 'enter')).toEqual(['Syncs.', null]);
    expect((await calls(page, 'explain_path')).map((a) => a.path)).toEqual([
      'web\\node_modules\\x.js',
      'web/node_modules',
      'missing/x.ts',
      'src/main.ts',
    ]);
    await field.fill('  ');
    expect(await button(page, 'Check').isDisabled()).toBe(true);
  });

  it('filters the built-in rules and saves the folder’s own', async () => {
    const page = await visit();
    await goTo(page, 'What syncs');
    const rows = page.locator('.grid').nth(0).locator('tbody tr td:first-child');
    await page.getByText('Built-in rules').waitFor();
    expect(await rows.allInnerTexts()).toEqual(['node', 'rust', '.net', 'anywhere', 'marked folders', 'clutter files']);
    await page.getByPlaceholder('Filter: next, target, pom.xml…').fill('TARGET');
    expect(await rows.allInnerTexts()).toEqual(['rust']);
    expect(await page.getByText('3 kinds of project;').count()).toBe(1);

    const editor = page.locator('textarea');
    expect(await editor.getAttribute('rows')).toBe('5');
    await editor.fill('*.bak\n!dist/');
    await button(page, 'Revert').click();
    expect(await editor.inputValue()).toBe('');
    await editor.fill('*.bak\n!dist/');
    await button(page, 'Save').click();
    await page.locator('.toast', { hasText: 'Rules saved; they apply on every computer' }).waitFor();
    expect(await calls(page, 'save_rules')).toEqual([{ folder: '/home/you/Code', text: '*.bak\n!dist/' }]);
    // The save starts a scan; the editor comes back with the saved text.
    await page.getByText('Scanning Code…').waitFor();
    await page.getByText('4,212 folders; measuring').waitFor();
    expect(await page.locator('textarea').inputValue()).toBe('*.bak\n!dist/');
    expect(await button(page, 'Save').isDisabled()).toBe(true);
    expect(await calls(page, 'scan_folder')).toHaveLength(4);
  });
});

describe('at the smallest window', () => {
  it('cuts no text without an ellipsis on these tabs or in the status bar', async () => {
    const page = await visit({ viewport: { width: 640, height: 420 } });
    const ready: Record<string, string> = {
      Activity: ROWS,
      Folders: '.details',
      Repositories: '.grid td.wrap',
      'What syncs': 'text=Scanned 695,025 files',
    };
    for (const [tab, shown] of Object.entries(ready)) {
      await goTo(page, tab);
      await page.locator(shown).first().waitFor();
      expect({ tab, cut: await cutTexts(page) }).toEqual({ tab, cut: [] });
    }
    await goTo(page, 'Folders');
    await button(page, 'Download a copy…').click();
    expect(await cutTexts(page)).toEqual([]);
    // The status bar keeps its items whole and ends the totals in an ellipsis.
    const right = page.locator('.statusbar .right');
    expect(await right.evaluate((e) => e.scrollWidth > e.clientWidth)).toBe(true);
    expect(await right.getAttribute('title')).toBe('116,657 files · 6.5 GB · vault 3.1 GB · WORKSTATION');
  });
});

// Where the measurements of long lists go: the trace of the browser, to open
// in Chromium's performance panel. Nothing here is asserted as a time.
const TRACES = fileURLToPath(new URL('../../../../build/web-traces/', import.meta.url));

interface TraceEvent {
  name: string;
  ph: string;
  dur?: number;
  pid: number;
  tid: number;
  args?: { name?: string };
}

function longestMainThreadTasks(trace: Buffer): number[] {
  const events = (JSON.parse(trace.toString()) as { traceEvents: TraceEvent[] }).traceEvents;
  const main = new Set(
    events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
  );
  return events
    .filter((e) => e.ph === 'X' && /(^|::)RunTask$/.test(e.name) && main.has(`${e.pid}:${e.tid}`))
    .map((e) => (e.dur ?? 0) / 1000)
    .sort((a, b) => b - a)
    .slice(0, 3);
}

describe('long lists', () => {
  it('renders a feed of 500 rows and 300 repositories; the trace keeps how long it took', async () => {
    const kinds = ['captured', 'uploaded', 'applied', 'conflict', 'held', 'error', 'cleanup', 'deleted'];
    const now = Date.now();
    const activity: FeedItem[] = Array.from({ length: 500 }, (_, i) => ({
      folder: 'Code',
      atMs: now - i * 7000,
      kind: kinds[i % kinds.length],
      path: `src/module-${i}/file-${i}.ts`,
      detail: i % kinds.length === 6 ? `3 packs deleted (${i * 104729} bytes)` : `${1000 + i} bytes`,
    }));
    const repos: RepoStatus[] = Array.from({ length: 300 }, (_, i) => ({
      repo: `projects/repo-${i}`,
      branch: i % 5 === 0 ? null : 'main',
      head: HEAD,
      busy: i % 7 === 0 ? 'a rebase is in progress' : null,
      devices: [
        { device: 'LAPTOP', branch: 'main', head: HEAD, state: 'in sync', note: '' },
        { device: 'TABLET', branch: 'main', head: OTHER, state: 'waiting', note: 'a merge is in progress' },
      ],
      held: i % 3,
      heldWhy: [],
    }));
    const page = await visit({
      shell: { ...shellWith({ folders: [ONE], state: 'syncing' }), activity, repos },
      before: (p) => p.context().browser()!.startTracing(p, { categories: ['devtools.timeline', 'toplevel', 'blink.user_timing'] }),
    });
    await page.locator('.filterbar > span.dim', { hasText: '500 of 500' }).waitFor();
    await goTo(page, 'Repositories');
    await page.getByText('projects/repo-0', { exact: true }).waitFor();
    // Only the rows near the view are drawn; scrolling to the end brings the last.
    expect(await page.locator(ROWS).count()).toBeLessThan(300);
    await page.locator('.view').evaluate((view) => view.scrollTo(0, view.scrollHeight));
    await page.getByText('projects/repo-299', { exact: true }).waitFor();
    await goTo(page, 'Activity');
    await page.locator('.filterbar > span.dim', { hasText: '500 of 500' }).waitFor();
    await page.locator('.view').evaluate((view) => view.scrollTo(0, view.scrollHeight));
    await page.getByText('src/module-499/file-499.ts', { exact: true }).waitFor();
    const trace = await page.context().browser()!.stopTracing();
    mkdirSync(TRACES, { recursive: true });
    writeFileSync(`${TRACES}long-lists.json`, trace);
    console.log(
      `long lists: longest main-thread tasks ${longestMainThreadTasks(trace).map((ms) => `${ms.toFixed(1)} ms`).join(', ')}; trace in build/web-traces/long-lists.json`,
    );
  });
});
