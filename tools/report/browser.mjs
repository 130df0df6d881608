// Debian's chromium (headless), driven by playwright-core, for the report pages' browser
// tests (tools/report/test) and bench/report_page.py's measure (measure_page.mjs). No
// browser is downloaded: QJ_CHROMIUM names another executable.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

// A browser with a profile of its own in a scratch folder; close() ends both.
export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'quorrick-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QJ_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    // Loads a page until its views are drawn (body[data-ready=yes]) and returns it with
    // the console errors, page errors, dialogs and network requests it raised.
    async open(path) {
      const page = await context.newPage();
      const errors = [];
      page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss(); });
      page.on('request', (r) => { if (!r.url().startsWith('file:')) errors.push('network: ' + r.url()); });
      await page.goto(pathToFileURL(path).href);
      await page.waitForSelector('body[data-ready=yes]', { timeout: 60000 });
      return { page, errors };
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
