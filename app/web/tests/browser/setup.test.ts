import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { cutTexts, pages, sampleCalls } from './harness';

const { visit } = pages();

/** The commands the sample back end was sent, oldest first, by name when given. */
async function sent(page: Page, name?: string) {
  const all = await sampleCalls(page);
  return name ? all.filter(([n]) => n === name) : all;
}

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const storedIn = (page: Page) => page.locator('.form > .row > .segmented button');
const notes = (page: Page) => page.locator('.form .note').allInnerTexts();
const startButton = (page: Page) => page.locator('.form button.primary');

async function setupScreen(page: Page, title = 'Set up Fernhold') {
  await page.getByRole('heading', { name: title }).waitFor();
  // The computer's name comes in from the back end.
  await expect.poll(() => page.locator('#setup-device').inputValue()).toBe('WORKSTATION');
}

/** A new vault in a folder, checked, with its passphrase typed twice and the tick. */
async function newFolderVault(page: Page) {
    await storedIn(page).filter({ hasText: 'Folder (drive, NAS)' }).click();
    await page.locator('#setup-vault-folder').fill('/media/you/Backup/Fernhold vault');
    await button(page, 'Check vault').click();
    await page.getByText('No vault there yet').waitFor();
    await page.locator('#setup-passphrase').fill('correct horse');
    await page.locator('#setup-again').fill('correct horse');
    await page.getByText("I've stored it safely.").click();
}

describe('a first run', () => {
  it('offers an S3 bucket (chosen) and a folder, worded for Linux', async () => {
    const page = await visit({ query: '?state=setup' });
    await setupScreen(page);
    expect(await page.locator('.setup-form > .segmented button').allInnerTexts()).toEqual([
      'First computer, or by hand',
      'From another computer',
    ]);
    expect(await storedIn(page).allInnerTexts()).toEqual(['S3-compatible bucket', 'Folder (drive, NAS)']);
    expect(await page.locator('.form > .row > .segmented button.on').innerText()).toBe('S3-compatible bucket');
    expect(await notes(page)).toContain('Kept on this computer only, protected by your login keyring.');
    expect(await page.locator('#setup-folder').getAttribute('placeholder')).toBe('/home/you/Code');
    await storedIn(page).filter({ hasText: 'Folder (drive, NAS)' }).click();
    expect(await page.locator('#setup-vault-folder').getAttribute('placeholder')).toBe('/media/you/Backup/Fernhold vault');
    expect(await page.locator('.setup').innerText()).not.toMatch(/Mac|Windows|Keychain|[A-Z]:\\/);
    expect(await button(page, 'Cancel').count()).toBe(0);
  });

  it('keeps Start off until "Check vault" answers, and any storage edit withdraws the check', async () => {
    const page = await visit({ query: '?state=setup' });
    await setupScreen(page);
    const check = button(page, 'Check vault');
    const start = startButton(page);

    // S3: the bucket and the key pair make the storage complete.
    expect(await check.isDisabled()).toBe(true);
    await page.getByLabel('Bucket', { exact: true }).fill('dev-sync');
    await page.locator('#setup-key-id').fill('KEYID');
    expect(await check.isDisabled()).toBe(true);
    await page.locator('#setup-secret').fill('secret');
    await page.locator('#setup-folder').fill('/home/you/Code');
    expect(await check.isEnabled()).toBe(true);
    expect(await page.locator('#setup-passphrase').isDisabled()).toBe(true);
    expect(await start.isDisabled()).toBe(true);

    await check.click();
    await page.getByText('No vault there yet: a new one will be created.').waitFor();
    expect(await start.innerText()).toBe('Create vault and start syncing');
    await page.locator('#setup-passphrase').fill('correct horse');
    await page.locator('#setup-again').fill('correct horse');
    expect(await start.isDisabled()).toBe(true);
    await page.getByText("I've stored it safely.").click();
    expect(await start.isEnabled()).toBe(true);

    // Another provider changes the endpoint: the check is gone, and with it Start.
    await page.locator('#setup-provider').selectOption('wasabi');
    expect(await page.getByLabel('Endpoint').inputValue()).toBe('https://s3.us-east-1.wasabisys.com');
    expect(await page.getByLabel('Bucket', { exact: true }).inputValue()).toBe('dev-sync');
    expect(await page.getByText('No vault there yet').count()).toBe(0);
    expect(await start.isDisabled()).toBe(true);
    expect(await start.innerText()).toBe('Start syncing');

    await check.click();
    await page.getByText('No vault there yet').waitFor();
    expect(await start.isEnabled()).toBe(true);
    await page.getByLabel('Folder in the bucket').press('End');
    await page.keyboard.type('2');
    expect(await page.getByText('No vault there yet').count()).toBe(0);
    expect(await start.isDisabled()).toBe(true);

    // A folder vault: "existing" in its path is one the sample back end knows.
    await storedIn(page).filter({ hasText: 'Folder (drive, NAS)' }).click();
    await page.locator('#setup-vault-folder').fill('/media/you/existing vault');
    await check.click();
    await page.getByText('Vault found: this computer joins it.').waitFor();
    expect(await page.locator('label[for="setup-passphrase"]').innerText()).toBe('Vault passphrase');
    expect(await start.isEnabled()).toBe(true);
    await page.locator('#setup-vault-folder').press('End');
    await page.keyboard.type('/');
    expect(await page.getByText('Vault found').count()).toBe(0);
    expect(await start.isDisabled()).toBe(true);

    const b2 = {
      kind: 's3',
      bucket: 'dev-sync',
      prefix: 'fernhold',
      endpoint: 'https://s3.us-west-004.backblazeb2.com',
      region: 'us-west-004',
      accessKeyId: 'KEYID',
      secretAccessKey: 'secret',
    };
    expect((await sent(page, 'vault_exists')).map(([, a]) => a.storage)).toEqual([
      b2,
      { ...b2, endpoint: 'https://s3.us-east-1.wasabisys.com', region: 'us-east-1' },
      { kind: 'folder', path: '/media/you/existing vault' },
    ]);
    expect(await sent(page, 'create_vault')).toEqual([]);
  });

  it('joins an existing vault with the recovery key, sent as typed', async () => {
    const page = await visit({ query: '?state=setup' });
    await setupScreen(page);
    await storedIn(page).filter({ hasText: 'Folder (drive, NAS)' }).click();
    await button(page, 'Browse').first().click();
    expect(await page.locator('#setup-vault-folder').inputValue()).toBe('/media/you/backup/Fernhold vault');
    await page.locator('#setup-vault-folder').fill('/media/you/existing vault');
    await button(page, 'Check vault').click();
    await page.getByText('Vault found').waitFor();
    await button(page, 'Use the recovery key').click();
    const key = ' K7Q2M-9XD4H-TC3PW-R8VZN-6JB1E-Y5GSA-0F2KM-QX7TD-3HN9W-PZ4CR-8VB6 ';
    await page.locator('#setup-recovery-key').fill(key);
    await page.locator('#setup-folder').fill('/home/you/Code');
    expect(await startButton(page).isDisabled()).toBe(true);
    await page.locator('#setup-recovery-key').press('End');
    await page.keyboard.type('J');
    await startButton(page).click();

    // Joining needs no recovery key screen: the main window comes up on the new folder.
    await page.locator('.shell').waitFor();
    expect(await page.locator('.toolbar b').innerText()).toBe('Code');
    expect(await page.locator('.tabs .tab.active').innerText()).toBe('Activity');
    expect((await sent(page)).map(([n]) => n).filter((n) => /vault|folder|recovery/.test(n))).toEqual([
      'vault_exists',
      'scan_folder',
      'add_folder',
    ]);
    expect((await sent(page, 'add_folder'))[0][1]).toEqual({
      folder: '/home/you/Code',
      storage: { kind: 'folder', path: '/media/you/existing vault' },
      passphrase: '',
      recoveryKey: `${key}J`,
      deviceName: 'WORKSTATION',
    });
  });

  it('makes a new vault, then shows its recovery key: Copy, and Continue once ticked', async () => {
    const page = await visit({ query: '?state=setup', permissions: ['clipboard-read', 'clipboard-write'] });
    await setupScreen(page);
    await newFolderVault(page);
    await page.locator('#setup-device').fill('  DESK ');
    // Leaving the field chooses the folder: its preview comes from a scan.
    await page.locator('#setup-folder').fill(' /home/you/My App ');
    await page.locator('#setup-device').focus();
    await page.getByText('Syncs 6.5 GB in 116,657 files; skips 4,212 folders').waitFor();
    await startButton(page).click();

    await page.getByRole('heading', { name: 'Save the recovery key' }).waitFor();
    const key = await page.locator('.recovery-key').innerText();
    expect(key).toMatch(/^[0-9A-Z]{5}(-[0-9A-Z]{5}){10}$/);
    const continueButton = button(page, 'Continue');
    expect(await continueButton.isDisabled()).toBe(true);
    await button(page, 'Copy').click();
    await page.getByText('Copied.').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(key);
    expect(await continueButton.isDisabled()).toBe(true);
    await button(page, 'Save as file…').click();
    await page.getByText('Saved to /home/you/Desktop/Fernhold recovery key.txt. Keep a copy off this computer too.').waitFor();
    expect(await continueButton.isDisabled()).toBe(true);
    // The overview lists the new folder meanwhile; the key stays until Continue.
    expect(await page.locator('.shell').count()).toBe(0);
    await page.getByText("I've kept it somewhere safe").click();
    await continueButton.click();

    await page.locator('.shell').waitFor();
    expect(await page.locator('.toolbar b').innerText()).toBe('My App');
    expect(await page.locator('.tabs .tab.active').innerText()).toBe('Activity');
    const steps = (await sent(page)).filter(([n]) => /vault|folder|recovery/.test(n));
    expect(steps).toEqual([
      ['vault_exists', { storage: { kind: 'folder', path: '/media/you/Backup/Fernhold vault' } }],
      ['scan_folder', { folder: '/home/you/My App', measure: false }],
      ['create_vault', { storage: { kind: 'folder', path: '/media/you/Backup/Fernhold vault' }, passphrase: 'correct horse' }],
      [
        'add_folder',
        {
          folder: '/home/you/My App',
          storage: { kind: 'folder', path: '/media/you/Backup/Fernhold vault' },
          passphrase: 'correct horse',
          recoveryKey: null,
          deviceName: 'DESK',
        },
      ],
      ['recovery_key', { folder: '/home/you/My App' }],
      ['save_recovery_key', { folder: '/home/you/My App', path: '/home/you/Desktop/Fernhold recovery key.txt' }],
    ]);
  });
});

describe('adding a folder beside another', () => {
  it('offers the other folders’ storage first and preselects the vault named after the folder', async () => {
    const page = await visit();
    await button(page, 'Add folder').click();
    await setupScreen(page, 'Add a folder');
    expect(await page.locator('.setup-form > .segmented button').allInnerTexts()).toEqual([
      'Enter a vault',
      'From another computer',
    ]);
    expect(await storedIn(page).allInnerTexts()).toEqual([
      'Same storage as another folder',
      'S3-compatible bucket',
      'Folder (drive, NAS)',
    ]);
    expect(await page.locator('.form > .row > .segmented button.on').innerText()).toBe('Same storage as another folder');
    expect(await page.locator('#setup-beside option').allInnerTexts()).toEqual([
      "Code's vault (/home/you/Code)",
      "clients's vault (/media/you/work/clients)",
    ]);
    const vaults = page.locator('#setup-sibling option');
    await expect.poll(() => vaults.count()).toBe(3);
    expect(await vaults.allInnerTexts()).toEqual([
      'A new vault',
      'Join fernhold-code',
      'Join fernhold-clients (synced here with /media/you/work/clients)',
    ]);
    expect(await vaults.nth(2).isDisabled()).toBe(true);

    await button(page, 'Browse').click();
    await expect.poll(() => page.locator('#setup-sibling').inputValue()).toBe('s3://bucket/fernhold-code');
    expect(await notes(page)).toContain(
      "Joins fernhold-code on s3.us-west-004.backblazeb2.com: this folder gets what's in it, under its own path here.",
    );
    expect(await notes(page)).toContain('Nothing to type: this computer already has the key.');
    await startButton(page).click();
    await page.locator('.shell').waitFor();
    expect((await sent(page, 'add_folder_beside'))[0][1]).toEqual({
      from: '/home/you/Code',
      location: 's3://bucket/fernhold-code',
      name: 'Code',
      folder: '/home/you/Code',
      passphrase: '',
      deviceName: 'WORKSTATION',
    });
  });

  it('checks a new vault’s name once typing pauses, and takes only the answer for the name in the field', async () => {
    const page = await visit({ before: (p) => p.clock.install() });
    await button(page, 'Add folder').click();
    await setupScreen(page, 'Add a folder');
    await expect.poll(() => page.locator('#setup-sibling option').count()).toBe(3);
    await page.clock.pauseAt(Date.now() + 60_000);
    const name = page.locator('#setup-vault-name');
    const checked = async () => (await sent(page, 'vault_beside')).map(([, a]) => a.name);
    const typeSlowly = async (text: string) => {
      for (const c of text) {
        await name.press(c === ' ' ? 'Space' : c);
        await page.clock.runFor(100);
      }
    };
    const nameNote = () => page.locator('label[for="setup-vault-name"] ~ .note').first().innerText();
    const waiting =
      'Each folder has its own vault; this one goes in the same storage, with the same passphrase and recovery key.';

    // Keys 100 ms apart: no check until the typing pauses for 300 ms.
    await name.focus();
    await typeSlowly('my');
    await page.clock.runFor(250);
    expect(await checked()).toEqual(['my']);
    // The answer for "my" (after 300 ms) comes while the field says more.
    await typeSlowly(' no');
    expect(await page.locator('#setup-vault-name').inputValue()).toBe('my no');
    expect(await nameNote()).toBe(waiting);
    await typeSlowly('tes');
    expect(await checked()).toEqual(['my']);
    expect(await nameNote()).toBe(waiting);
    expect(await startButton(page).isDisabled()).toBe(true);

    await page.clock.runFor(300);
    expect(await checked()).toEqual(['my', 'my notes']);
    await page.clock.runFor(300);
    await expect
      .poll(nameNote)
      .toBe('fernhold-my notes on s3.us-west-004.backblazeb2.com: a new vault, opened by the same passphrase and recovery key as the other.');

    // A new vault beside needs the other vault's passphrase.
    await page.locator('#setup-folder').fill('/home/you/Notes');
    expect(await startButton(page).isDisabled()).toBe(true);
    await page.locator('#setup-passphrase').fill('the other one');
    expect(await startButton(page).isEnabled()).toBe(true);
    // The name the user typed stays when a folder is chosen.
    await page.locator('#setup-device').focus();
    await page.clock.runFor(300);
    expect(await name.inputValue()).toBe('my notes');
    expect(await checked()).toEqual(['my', 'my notes']);
  });
});

describe('from another computer', () => {
  it('joins the folders of a setup text, and a second text whose folders all sync here leaves nothing to start', async () => {
    const page = await visit({ query: '?state=setup' });
    await setupScreen(page);
    await button(page, 'From another computer').click();
    const open = button(page, 'Open');
    expect(await open.isDisabled()).toBe(true);
    await button(page, 'Open file').click();
    await expect.poll(() => page.locator('#setup-text').inputValue()).toMatch(/^FERNHOLD-SETUP-1:[0-9a-f]{540}$/);
    expect(await open.isDisabled()).toBe(true);
    await page.locator('#setup-code').fill('7KQ2-M9XD-4HTC');
    await page.locator('#setup-code').press('Enter');
    await page.getByText('Folders from LAPTOP').waitFor();
    expect(await page.locator('#setup-text').isDisabled()).toBe(true);
    expect(await page.locator('#setup-code').isDisabled()).toBe(true);
    expect(await page.getByLabel('Where Code goes').inputValue()).toBe('/home/you/Code');
    expect(await page.getByLabel('Where clients goes').inputValue()).toBe('/home/you/clients');
    expect(await notes(page)).toContain(
      "/media/you/backup/Fernhold vault; was /media/you/work/clients there. Made if it doesn't exist; files already in it are kept.",
    );

    // An unticked folder's target cannot be edited; a cleared target leaves the folder out.
    const start = button(page, 'Start syncing');
    await page.getByRole('checkbox', { name: 'Code' }).uncheck();
    expect(await page.getByLabel('Where Code goes').isDisabled()).toBe(true);
    await page.getByLabel('Where clients goes').fill('');
    expect(await start.isDisabled()).toBe(true);
    await page.getByLabel('Where clients goes').fill(' /home/you/clients ');
    await page.getByRole('checkbox', { name: 'Code' }).check();
    await page.locator('#join-device').fill('');
    expect(await start.isDisabled()).toBe(true);
    await page.locator('#join-device').fill('LAPTOP-2');
    await start.click();

    await page.locator('.shell').waitFor();
    expect(await page.locator('.toolbar select').inputValue()).toBe('/home/you/Code');
    expect((await sent(page, 'setup_join'))[0][1]).toEqual({
      folders: [
        { index: 0, path: '/home/you/Code' },
        { index: 1, path: '/home/you/clients' },
      ],
      deviceName: 'LAPTOP-2',
    });

    // The same text again: both folders sync here already.
    await button(page, 'Add folder').click();
    await setupScreen(page, 'Add a folder');
    await button(page, 'From another computer').click();
    await page.locator('#setup-text').fill(' pasted: FERNHOLD-SETUP-1:00 ');
    await page.locator('#setup-code').fill('7KQ2-M9XD-4HTC');
    await button(page, 'Open').click();
    await page.getByText('Folders from LAPTOP').waitFor();
    expect((await sent(page, 'setup_open')).at(-1)![1]).toEqual({
      text: ' pasted: FERNHOLD-SETUP-1:00 ',
      code: '7KQ2-M9XD-4HTC',
    });
    const boxes = page.locator('.form input[type="checkbox"]');
    expect(await boxes.count()).toBe(2);
    for (const box of await boxes.all()) {
      expect(await box.isChecked()).toBe(false);
      expect(await box.isDisabled()).toBe(true);
    }
    expect((await notes(page)).filter((n) => n === 'already syncing here')).toHaveLength(2);
    expect(await start.isDisabled()).toBe(true);

    // Back makes the text editable again.
    await button(page, 'Back').click();
    expect(await page.locator('#setup-text').isEnabled()).toBe(true);
    expect(await page.getByText('Folders from LAPTOP').count()).toBe(0);
    await button(page, 'Cancel').click();
    await page.locator('.shell').waitFor();
  });
});

describe('at the smallest window', () => {
  const smallest = { viewport: { width: 640, height: 420 } };
  // What the ellipsis check does not see: a label broken into a second line
  // that the button's height cuts off.
  const brokenLabels = (page: Page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('button')].filter((b) => b.scrollHeight > b.clientHeight).map((b) => b.innerText),
    );

  it('cuts no text of the by-hand forms without an ellipsis', async () => {
    const page = await visit(smallest);
    await button(page, 'Add folder').click();
    await setupScreen(page, 'Add a folder');
    await expect.poll(() => page.locator('#setup-sibling option').count()).toBe(3);
    expect(await cutTexts(page)).toEqual([]);
    expect(await brokenLabels(page)).toEqual([]);
    await storedIn(page).filter({ hasText: 'S3-compatible bucket' }).click();
    expect(await cutTexts(page)).toEqual([]);
    await storedIn(page).filter({ hasText: 'Folder (drive, NAS)' }).click();
    await page.locator('#setup-vault-folder').fill('/media/you/Backup/Fernhold vault');
    await button(page, 'Check vault').click();
    await page.getByText('No vault there yet').waitFor();
    await page.locator('#setup-passphrase').fill('correct');
    await page.locator('#setup-again').fill('correct horse');
    await button(page, 'Browse').nth(1).click();
    await page.getByText('Syncs 6.5 GB').waitFor();
    expect(await cutTexts(page)).toEqual([]);
    expect(await brokenLabels(page)).toEqual([]);
  });

  it('cuts no text of a proposal or of the recovery key without an ellipsis', async () => {
    const page = await visit({ ...smallest, query: '?state=setup' });
    await setupScreen(page);
    await button(page, 'From another computer').click();
    await button(page, 'Open file').click();
    await page.locator('#setup-code').fill('7KQ2-M9XD-4HTC');
    await button(page, 'Open').click();
    await page.getByText('Folders from LAPTOP').waitFor();
    expect(await cutTexts(page)).toEqual([]);
    expect(await brokenLabels(page)).toEqual([]);

    await button(page, 'First computer, or by hand').click();
    await newFolderVault(page);
    await page.locator('#setup-folder').fill('/home/you/Code');
    await startButton(page).click();
    await page.getByRole('heading', { name: 'Save the recovery key' }).waitFor();
    await button(page, 'Save as file…').click();
    await page.getByText('Saved to').waitFor();
    expect(await cutTexts(page)).toEqual([]);
    expect(await brokenLabels(page)).toEqual([]);
  });
});
