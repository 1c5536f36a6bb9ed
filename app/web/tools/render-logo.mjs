// Draws tools/logo.svg into src/assets/logo.png (128 x 128, RGBA, transparent)
// with the same Chromium the browser tests use. Run: node tools/render-logo.mjs
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage({ viewport: { width: 128, height: 128 }, deviceScaleFactor: 1 });
await page.setContent(
  `<html><body style="margin:0;background:transparent">${readFileSync(here('./logo.svg'), 'utf8')}</body></html>`,
);
await page.locator('svg').screenshot({ path: here('../src/assets/logo.png'), omitBackground: true });
await browser.close();
