import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { folder, pages, shellWith } from './harness';

const { visit, current } = pages();

const texts = (page: Page, selector: string) => page.locator(selector).allInnerTexts();
const statusItems = (page: Page) => texts(page, '.statusbar > span');
const tab = (page: Page, label: string) => page.locator('.tabs .tab', { hasText: label });

describe('routing', () => {
  it('shows a spinner until the overview answers, then setup when there is no folder', async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const page = await visit({
      query: '?state=setup',
      // Hold the sample back end, and with it the first overview.
      before: async (p) => {
        await p.route(/\/assets\/mock-[^/]*\.js$/, async (route) => {
          await held;
          await route.continue();
        });
      },
    });
    await page.locator('#root > .empty > svg.spin').waitFor();
    release();
    await page.getByRole('heading', { name: 'Set up Fernhold' }).waitFor();
    expect(await page.locator('.shell').count()).toBe(0);
  });

  it('keeps a first run on the setup screen when a folder appears meanwhile', async () => {
    const answers = shellWith({ folders: [], state: 'synced' });
    const page = await visit({ shell: answers });
    await page.getByRole('heading', { name: 'Set up Fernhold' }).waitFor();
    const one = folder({ path: '/home/you/Code', name: 'Code', state: 'syncing' });
    const overviews = () =>
      page.evaluate(() => {
        const w = window as unknown as { shellCalls: [string][]; shellAnswers: Record<string, unknown> };
        return w.shellCalls.filter(([name]) => name === 'overview').length;
      });
    const before = await overviews();
    await page.evaluate((overview) => {
      (window as unknown as { shellAnswers: Record<string, unknown> }).shellAnswers.overview = overview;
    }, { folders: [one], state: 'syncing' });
    await page.waitForFunction(
      (n) =>
        (window as unknown as { shellCalls: [string][] }).shellCalls.filter(([name]) => name === 'overview').length > n,
      before,
    );
    await page.evaluate(() => new Promise(requestAnimationFrame));
    expect(await page.getByRole('heading', { name: 'Set up Fernhold' }).count()).toBe(1);
    expect(await page.locator('.shell').count()).toBe(0);
  });

  it('opens the main window on the Activity tab when folders exist', async () => {
    const page = await visit();
    await page.locator('.shell').waitFor();
    expect(await texts(page, '.tabs .tab')).toEqual([
      'Activity',
      'Folders',
      'Repositories\n4',
      'What syncs',
      'History',
      'Conflicts\n2',
      'Settings',
    ]);
    expect(await texts(page, '.tabs .tab.active')).toEqual(['Activity']);
    // Linux words for the file manager.
    expect(await page.getByRole('button', { name: 'Open' }).getAttribute('title')).toBe('Show in file manager');
  });

  it('comes back to the same tab and folder after "Add folder" and "Cancel"', async () => {
    const page = await visit();
    await page.locator('.toolbar select').selectOption('/media/you/work/clients');
    await tab(page, 'Conflicts').click();
    await page.getByRole('button', { name: 'Add folder' }).click();
    await page.getByRole('heading', { name: 'Add a folder' }).waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('.shell').waitFor();
    expect(await texts(page, '.tabs .tab.active')).toEqual(['Conflicts\n2']);
    expect(await page.locator('.toolbar select').inputValue()).toBe('/media/you/work/clients');
  });
});

describe('header', () => {
  it('offers a drop-down for two folders and follows the choice', async () => {
    const page = await visit();
    const select = page.locator('.toolbar select');
    await select.waitFor();
    expect(await select.locator('option').allInnerTexts()).toEqual(['Code', 'clients']);
    expect(await select.getAttribute('title')).toBe('/home/you/Code');
    await select.selectOption('/media/you/work/clients');
    expect(await select.getAttribute('title')).toBe('/media/you/work/clients');
    await page.locator('.statusbar .right', { hasText: '8,211 files' }).waitFor();
  });

  it('shows the one folder by its name', async () => {
    const one = folder({ path: '/home/you/Code', name: 'Code', state: 'syncing' });
    const page = await visit({ shell: shellWith({ folders: [one], state: 'syncing' }) });
    const name = page.locator('.toolbar b');
    await name.waitFor();
    expect(await name.innerText()).toBe('Code');
    expect(await name.getAttribute('title')).toBe('/home/you/Code');
    expect(await page.locator('.toolbar select').count()).toBe(0);
    expect(await texts(page, '.toolbar > .row')).toEqual(['Syncing']);
  });

  it('reads "Resume" once the reloaded overview reports the folder paused', async () => {
    const page = await visit();
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('button', { name: 'Resume' }).waitFor();
    expect(await texts(page, '.toolbar > .row')).toEqual(['Paused']);
  });
});

describe('tab badges', () => {
  it('sum conflicts over all folders but count the selected folder’s repositories', async () => {
    const a = folder({ path: '/home/you/a', name: 'a', repos: 4, conflicts: 2 });
    const b = folder({ path: '/home/you/b', name: 'b', repos: 1, reposAttention: 1, conflicts: 3, state: 'error' });
    const page = await visit({ shell: shellWith({ folders: [a, b], state: 'error' }) });
    await page.locator('.shell').waitFor();
    const badge = (label: string) => tab(page, label).locator('span');

    expect(await badge('Conflicts').innerText()).toBe('5');
    expect(await badge('Conflicts').getAttribute('class')).toBe('count alert');
    expect(await badge('Folders').innerText()).toBe('!');
    expect(await badge('Repositories').innerText()).toBe('4');
    expect(await badge('Repositories').getAttribute('class')).toBe('count');

    await page.locator('.toolbar select').selectOption('/home/you/b');
    await page.locator('.tab', { hasText: 'Repositories' }).locator('span.warn').waitFor();
    expect(await badge('Repositories').innerText()).toBe('1');
    expect(await badge('Conflicts').innerText()).toBe('5');
  });

  it('are absent when there is nothing to count', async () => {
    const a = folder({ path: '/home/you/a', name: 'a' });
    const page = await visit({ shell: shellWith({ folders: [a], state: 'synced' }) });
    await page.locator('.shell').waitFor();
    expect(await page.locator('.tabs .tab span').count()).toBe(0);
  });
});

describe('status bar', () => {
  it('adds up all folders and ends with the selected folder’s totals', async () => {
    const page = await visit();
    await page.locator('.statusbar').waitFor();
    expect(await statusItems(page)).toEqual([
      'Syncing',
      '3 changes settling',
      '↑ 12 files · 3.4 MB',
      '↓ 2 changes',
      '116,657 files · 6.5 GB · vault 3.1 GB · WORKSTATION',
    ]);
  });

  it('names the busy projects in the warning tone', async () => {
    const page = await visit({ query: '?busy=1&sync=error' });
    const busy = page.locator('.statusbar .tone-warn');
    await busy.waitFor();
    expect(await busy.innerText()).toBe('busy: shop-api');
    expect(await busy.getAttribute('title')).toBe('Changing fast (a build or checkout); waiting until quiet');
    expect((await statusItems(page))[0]).toBe('Error');
  });

  it('shows only the state and "0 files · 0 B" for an empty folder', async () => {
    const empty = folder({ path: '/home/you/new', name: 'new' });
    const page = await visit({ shell: shellWith({ folders: [empty], state: 'synced' }) });
    await page.locator('.statusbar').waitFor();
    expect(await statusItems(page)).toEqual(['Up to date', '0 files · 0 B']);
  });
});

describe('styles', () => {
  const colours = (page: Page) =>
    page.evaluate(() => {
      const css = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      return {
        page: css('body').backgroundColor,
        text: css('body').color,
        toolbar: css('.toolbar').backgroundColor,
        scheme: css(':root').colorScheme,
      };
    });

  it('follows the system between light and dark at once', async () => {
    const page = await visit({ colorScheme: 'light' });
    await page.locator('.shell').waitFor();
    const light = {
      page: 'rgb(255, 255, 255)',
      text: 'rgb(29, 29, 34)',
      toolbar: 'rgb(245, 245, 247)',
      scheme: 'light',
    };
    expect(await colours(page)).toEqual(light);
    await page.emulateMedia({ colorScheme: 'dark' });
    expect(await colours(page)).toEqual({
      page: 'rgb(27, 27, 31)',
      text: 'rgb(230, 230, 234)',
      toolbar: 'rgb(35, 35, 40)',
      scheme: 'dark',
    });
    await page.emulateMedia({ colorScheme: 'light' });
    expect(await colours(page)).toEqual(light);
  });

  it('stacks the halves of a split at 760 pixels and puts them side by side at 761', async () => {
    const page = await visit();
    await page.locator('.shell').waitFor();
    await page.evaluate(() => {
      const split = document.createElement('div');
      split.className = 'split';
      split.id = 'probe';
      split.innerHTML = '<div>first</div><div>second</div>';
      document.querySelector('.view')!.append(split);
    });
    const boxes = async () => {
      const [first, second] = await page.locator('#probe > div').all();
      return [(await first.boundingBox())!, (await second.boundingBox())!];
    };
    await page.setViewportSize({ width: 761, height: 600 });
    let [first, second] = await boxes();
    expect(second.y).toBe(first.y);
    expect(second.x).toBeGreaterThan(first.x);

    await page.setViewportSize({ width: 760, height: 600 });
    [first, second] = await boxes();
    expect(second.x).toBe(first.x);
    expect(second.y).toBeGreaterThan(first.y);
  });
});

describe('inside the shell', () => {
  it('asks the bridge, never loads the sample back end, and asks window_shown once', async () => {
    const one = folder({ path: '/home/you/Code', name: 'Code' });
    const page = await visit({ shell: shellWith({ folders: [one], state: 'synced' }) });
    await page.locator('.shell').waitFor();
    const calls = (await page.evaluate(() => (window as unknown as { shellCalls: [string, string][] }).shellCalls)).map(
      ([name]) => name,
    );
    expect(calls.filter((name) => name === 'window_shown')).toHaveLength(1);
    expect(calls).toContain('overview');
    expect(calls).toContain('update_status');
    expect(current()!.requested.filter((path) => path.includes('mock'))).toEqual([]);
  });
});
