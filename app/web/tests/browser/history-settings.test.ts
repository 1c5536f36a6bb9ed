// The History, Conflicts and Settings tabs in Chromium, on the sample back end
// (its call log shows what a screen sent) or on a stand-in for the shell.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Conflict } from '../../src/core/types';
import { cutTexts, folder, pages, sampleCalls, shellWith, type OpenOptions } from './harness';

const run = pages();

async function visit(options: OpenOptions = {}): Promise<Page> {
  const page = await run.visit(options);
  await page.locator('.shell').waitFor();
  return page;
}

const ROWS = '.grid tbody tr:not(.filler)';
const texts = (page: Page, selector: string) => page.locator(selector).allInnerTexts();
const goTo = (page: Page, label: string) => page.locator('.tabs .tab', { hasText: label }).click();
const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const calls = async (page: Page, name: string) =>
  (await sampleCalls(page)).filter(([n]) => n === name).map(([, args]) => args);
const sent = (page: Page, name: string) =>
  page.waitForFunction(
    (command) => (window as unknown as { sampleCalls: [string][] }).sampleCalls.some(([n]) => n === command),
    name,
  );

const CODE = '/home/you/Code';
const ONE = folder({ path: '/home/you/Code', name: 'Code', state: 'syncing', vault: 'dev/code on s3.example.com' });

describe('History', () => {
  it('says history is off, and its Settings link opens Settings', async () => {
    const page = await visit({
      shell: { ...shellWith({ folders: [ONE], state: 'syncing' }), history_list: { keepDays: 0, files: [] } },
    });
    await goTo(page, 'History');
    const empty = page.locator('.pane .empty', { hasText: 'Version history is off' });
    await empty.waitFor();
    expect(await empty.innerText()).toBe('Version history is off. Turn it on in Settings.');
    expect(await page.locator('.filterbar > span.faint').innerText()).toBe('0 files · last 0 days');
    await empty.getByRole('button', { name: 'Settings' }).click();
    expect(await texts(page, '.tabs .tab.active')).toEqual(['Settings']);
  });

  it('lists the versions of a file; Copy restores one beside it, says so and shows it', async () => {
    const page = await visit();
    await goTo(page, 'History');
    await page.locator(ROWS).first().waitFor();
    expect(await page.locator('.filterbar > span.faint').innerText()).toBe('6 files · last 30 days');
    await page.locator('.filterbar select').selectOption('deleted');
    expect(await texts(page, `${ROWS} td:nth-child(2)`)).toEqual(['notes/old-plan.md', 'tools/cli/build.sh']);
    expect(await page.locator('.filterbar > span.faint').innerText()).toBe('2 files · last 30 days');
    await page.locator('.filterbar select').selectOption('all');
    expect(await texts(page, '.pane + .pane .empty')).toEqual(['Select a file to see its versions.']);

    await page.locator(ROWS, { hasText: 'shop-api/src/cart.ts' }).click();
    const versions = page.locator('.pane + .pane tbody tr');
    await versions.nth(13).waitFor();
    // The current version has no buttons; the older ones name who replaced them.
    expect(await versions.nth(0).locator('td').nth(3).innerText()).toBe('current');
    expect(await versions.nth(0).locator('button').count()).toBe(0);
    expect(await versions.nth(1).locator('td').nth(3).innerText()).toMatch(/^replaced .+ on WORKSTATION$/);

    await versions.nth(1).getByRole('button', { name: 'Copy' }).click();
    await page
      .locator('.toast', { hasText: 'Restored beside it as cart (version from 2026-11-03 091233Z).ts' })
      .waitFor();
    await sent(page, 'reveal_path');
    expect(await calls(page, 'restore_version')).toEqual([
      { folder: CODE, path: 'shop-api/src/cart.ts', id: 'shop-api/src/cart.ts#1', replace: false },
    ]);
    expect(await calls(page, 'reveal_path')).toEqual([
      { path: `${CODE}/shop-api/src/cart (version from 2026-11-03 091233Z).ts` },
    ]);

    await versions.nth(2).getByRole('button', { name: 'Restore' }).click();
    await page.locator('.toast', { hasText: /^Restored cart\.ts to the version from / }).waitFor();
    expect(await calls(page, 'reveal_path')).toHaveLength(1);
  });
});

describe('Conflicts', () => {
  it('keeps the other computer’s version of a file whose own is gone, and offers nothing for the missing one', async () => {
    const conflicts: Conflict[] = [
      {
        copy: 'notes (conflict LAPTOP 2026-11-02 143212Z)',
        original: 'notes',
        from: 'LAPTOP',
        when: '2026-11-02 14:32 UTC',
        originalExists: false,
      },
    ];
    const page = await visit({
      shell: {
        ...shellWith({ folders: [ONE], state: 'syncing' }),
        list_conflicts: conflicts,
        resolve_conflict: null,
        open_path: null,
      },
    });
    await goTo(page, 'Conflicts');
    const row = page.locator(ROWS).first();
    await row.waitFor();
    expect(await row.locator('td').allInnerTexts()).toEqual([
      'notes',
      'LAPTOP',
      '2026-11-02 14:32',
      expect.stringContaining('Current'),
    ]);
    expect(await row.locator('td').first().getAttribute('title')).toBe(
      'notes\nother version: notes (conflict LAPTOP 2026-11-02 143212Z)',
    );
    expect(await button(page, 'Current').isDisabled()).toBe(true);
    expect(await button(page, 'Open current').isDisabled()).toBe(true);
    await button(page, 'Open other').click();
    await row.getByRole('button', { name: "LAPTOP's" }).click();
    await page.locator('.toast', { hasText: "Kept LAPTOP's notes; the other is in the Trash" }).waitFor();
    const shell = await page.evaluate(() => (window as unknown as { shellCalls: [string, string][] }).shellCalls);
    const of = (name: string) => shell.filter(([n]) => n === name).map(([, a]) => JSON.parse(a));
    expect(of('open_path')).toEqual([{ path: '/home/you/Code/notes (conflict LAPTOP 2026-11-02 143212Z)' }]);
    expect(of('resolve_conflict')).toEqual([
      { folder: '/home/you/Code', copy: 'notes (conflict LAPTOP 2026-11-02 143212Z)', keepCopy: true },
    ]);
  });

  it('settles the sample’s conflicts, and the tab’s count follows', async () => {
    const page = await visit();
    await goTo(page, 'Conflicts');
    await page.locator(ROWS).nth(1).waitFor();
    await page.locator(ROWS).first().getByRole('button', { name: 'Current', exact: true }).click();
    await page.locator('.toast', { hasText: "Kept this computer's readme.md; the other is in the Trash" }).waitFor();
    await page.locator('.tabs .tab', { hasText: 'Conflicts' }).locator('span', { hasText: '1' }).waitFor();
    await page.locator(ROWS).first().getByRole('button', { name: "LAPTOP's" }).click();
    await page.getByText('No conflicts. Every file has one version.').waitFor();
    expect(await page.locator('.tabs .tab', { hasText: 'Conflicts' }).locator('span').count()).toBe(0);
  });
});

describe('Settings', () => {
  it('tells what is wrong with a new passphrase, and changes it with Enter once the two agree', async () => {
    const page = await visit();
    await goTo(page, 'Settings');
    await button(page, 'Change…').click();
    const first = page.getByPlaceholder('new passphrase');
    const again = page.getByPlaceholder('again');
    const messages = () =>
      page.locator('.details .row', { has: again }).locator('span.faint, span.tone-bad').allInnerTexts();
    await first.fill('seven77');
    expect(await messages()).toEqual(['at least 8 characters']);
    expect(await button(page, 'Change').isDisabled()).toBe(true);
    await again.fill('x');
    expect(await messages()).toEqual(['at least 8 characters', "doesn't match"]);
    await first.fill('eight888');
    await again.fill('eight88');
    expect(await messages()).toEqual(["doesn't match"]);
    expect(await button(page, 'Change').isDisabled()).toBe(true);
    await again.fill('eight888');
    expect(await messages()).toEqual([]);
    expect(await button(page, 'Change').isDisabled()).toBe(false);
    await again.press('Enter');
    await page
      .locator('.toast', { hasText: 'Passphrase changed. Computers already syncing carry on as they are.' })
      .waitFor();
    expect(await calls(page, 'change_passphrase')).toEqual([{ folder: CODE, passphrase: 'eight888' }]);
    expect(await first.count()).toBe(0);
  });

  it('closes the passphrase pair and forgets the shown key when another folder is chosen', async () => {
    const page = await visit();
    await goTo(page, 'Settings');
    await button(page, 'Show').click();
    await page.locator('.details .mono.selectable', { hasText: /^[0-9A-Z]{5}(-[0-9A-Z]{5}){10}$/ }).waitFor();
    await button(page, 'Change…').click();
    await page.locator('.toolbar select').selectOption('/media/you/work/clients');
    await page.getByText('Vault of clients').waitFor();
    expect(await page.getByPlaceholder('new passphrase').count()).toBe(0);
    expect(await button(page, 'Show').count()).toBe(1);
    await page.locator('.toolbar select').selectOption(CODE);
    expect(await page.getByPlaceholder('new passphrase').count()).toBe(0);
  });

  it('saves keep days, the setup text and diagnostics, and follows the login item', async () => {
    const page = await visit();
    await goTo(page, 'Settings');
    const keep = page.locator('input.num');
    await page.waitForFunction(() => (document.querySelector('input.num') as HTMLInputElement)?.value === '30');
    await keep.fill('45');
    await keep.press('Enter');
    await page.locator('.toast', { hasText: 'Old versions are kept 45 days' }).waitFor();

    await button(page, 'Create setup text').click();
    await page.locator('.recovery-key', { hasText: /^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$/ }).waitFor();
    await page.locator('.details', { hasText: '1. Setup text' }).getByRole('button', { name: 'Save as file…' }).click();
    await page.locator('.toast', { hasText: 'Saved to /home/you/Desktop/Fernhold setup.txt' }).waitFor();

    await button(page, 'Save diagnostics…').click();
    await sent(page, 'save_diagnostics');
    const [diag] = await calls(page, 'save_diagnostics');
    expect(diag.path).toMatch(/^\/home\/you\/Desktop\/Fernhold diagnostics \d{4}-\d\d-\d\d \d{4}\.txt$/);

    const login = page.getByLabel('Start Fernhold in the tray when you log in');
    expect(await login.isChecked()).toBe(true);
    await login.click();
    await sent(page, 'set_autostart');
    await page.waitForFunction(() => !(document.querySelector('label.check input') as HTMLInputElement).checked);
    expect(await calls(page, 'set_autostart')).toEqual([{ on: false }]);
    expect(await page.getByText('Start at login', { exact: true }).count()).toBe(1);
    expect(await page.locator('.details', { hasText: 'Closing the window' }).innerText()).toContain(
      'keeps syncing in the tray. Quit from the tray menu.',
    );
  });
});

describe('at the smallest window', () => {
  it('cuts no text without an ellipsis on these tabs', async () => {
    const page = await visit({ viewport: { width: 640, height: 420 } });
    const ready: Record<string, string> = {
      History: ROWS,
      Conflicts: ROWS,
      Settings: 'text=up to date (looked at',
    };
    for (const [tab, shown] of Object.entries(ready)) {
      await goTo(page, tab);
      await page.locator(shown).first().waitFor();
      expect({ tab, cut: await cutTexts(page) }).toEqual({ tab, cut: [] });
    }
    await goTo(page, 'History');
    await page.locator(ROWS).first().click();
    await page.locator('.pane + .pane tbody tr').first().waitFor();
    expect(await cutTexts(page)).toEqual([]);
  });
});
