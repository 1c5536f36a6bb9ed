// Chromium pages on the previewed bundle, each in a fresh context, with a
// record of every request that leaves the page's origin and of every error
// the page reports (script errors, refusals under the shell's content
// security policy).
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContextOptions, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect, inject } from 'vitest';
import type { FolderStatus, Overview } from '../../src/core/types';
import { newFolder } from '../../src/mock/mock';

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

// What the shell holds the page to.
export const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

export function launch(): Promise<Browser> {
  // Playwright gives every launch a fresh --user-data-dir of its own.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export interface Opened {
  page: Page;
  /** Requests to any other origin than the page's. */
  foreign: string[];
  /** Paths of the requests to the page's origin, in order. */
  requested: string[];
  errors: string[];
}

export interface OpenOptions extends BrowserContextOptions {
  query?: string;
  /** When set, a stand-in for the desktop shell's bridge answers from it. */
  shell?: ShellAnswers;
  /** Runs before the page is loaded, e.g. to hold a request. */
  before?: (page: Page) => Promise<void>;
}

/** Fixed answers of the stand-in shell, by command name (JSON values). */
export type ShellAnswers = Record<string, unknown>;

export async function open(browser: Browser, options: OpenOptions = {}): Promise<Opened> {
  const { query = '', shell, before, ...contextOptions } = options;
  const origin = inject('origin');
  const context = await browser.newContext({ viewport: { width: 1040, height: 740 }, ...contextOptions });
  const page = await context.newPage();
  const opened: Opened = { page, foreign: [], requested: [], errors: [] };
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.protocol === 'data:') return;
    if (url.origin === origin) opened.requested.push(url.pathname);
    else opened.foreign.push(request.url());
  });
  page.on('pageerror', (error) => opened.errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') opened.errors.push(message.text());
  });
  // Serve the page under the shell's policy, as the shell will.
  await page.route((url) => url.origin === origin && (url.pathname === '/' || url.pathname === '/index.html'), async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), 'content-security-policy': CSP } });
  });
  if (shell) await page.addInitScript(installShell, shell);
  if (before) await before(page);
  await page.goto(`${origin}/${query}`);
  return opened;
}

/**
 * Runs in the page before its scripts, as the shell's injected script does:
 * a bridge that answers each command from `window.shellAnswers` (which a test
 * may change) and records the calls in `window.shellCalls`.
 */
function installShell(answers: Record<string, unknown>) {
  const calls: [string, string][] = [];
  const w = window as unknown as Record<string, unknown>;
  w.shellCalls = calls;
  w.shellAnswers = answers;
  w.fernholdBridge = {
    invoke(name: string, args: string) {
      calls.push([name, args]);
      const table = w.shellAnswers as Record<string, unknown>;
      if (!(name in table)) return Promise.reject(`Command ${name} not found`);
      return Promise.resolve(JSON.stringify(table[name] ?? null));
    },
    listen() {},
    openDialog: () => Promise.resolve('null'),
    saveDialog: () => Promise.resolve('null'),
  };
}

export interface Pages {
  /** Opens a page in a fresh context; the test's end closes it. */
  visit: (options?: OpenOptions) => Promise<Page>;
  /** The page the running test opened last. */
  current: () => Opened | undefined;
}

/**
 * One Chromium for the test file. Every page, whatever it was tested for,
 * must stay on its own origin and report no error.
 */
export function pages(): Pages {
  let browser: Browser | undefined;
  let opened: Opened | undefined;
  beforeAll(async () => {
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    const done = opened;
    opened = undefined;
    if (!done) return;
    await done.page.context().close();
    expect(done.foreign).toEqual([]);
    expect(done.errors).toEqual([]);
  });
  return {
    visit: async (options = {}) => {
      opened = await open(browser!, options);
      return opened.page;
    },
    current: () => opened,
  };
}

/** A folder status with nothing in it and no vault, changed by `fields`. */
export function folder(fields: Partial<FolderStatus> & { path: string; name: string }): FolderStatus {
  return { ...newFolder(fields.path, fields.name), device: null, vault: null, ...fields };
}

export function shellWith(overview: Overview): ShellAnswers {
  return {
    overview,
    window_shown: true,
    update_status: {
      canUpdate: false,
      whyNot: 'not installed',
      current: '0.1.0',
      checkedMs: null,
      checking: false,
      available: null,
      notes: '',
      ready: false,
      error: null,
      auto: true,
    },
    set_paused: null,
    reveal_path: null,
  };
}

// The check is shared with the shell's tests, which run it in the program's page.
const CUT_TEXTS = readFileSync(fileURLToPath(new URL('./cut-texts.js', import.meta.url)), 'utf8');

/** Elements whose text is cut off without an ellipsis (see cut-texts.js). */
export function cutTexts(page: Page): Promise<string[]> {
  return page.evaluate(CUT_TEXTS) as Promise<string[]>;
}

/** The commands the page's sample back end was sent, oldest first. */
export function sampleCalls(page: Page): Promise<[string, Record<string, unknown>][]> {
  return page.evaluate(() => (window as unknown as { sampleCalls: [string, Record<string, unknown>][] }).sampleCalls);
}
