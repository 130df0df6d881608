// Opens a report page in Debian's chromium (headless) and prints the seconds from the
// start of navigation until every view is drawn (body[data-ready=yes]), for
// bench/report_page.py:  node tools/report/measure_page.mjs PAGE
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const profile = mkdtempSync(join(tmpdir(), 'quorrick-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.QJ_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1400, height: 900 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
});
try {
  const page = await context.newPage();
  await page.goto(pathToFileURL(process.argv[2]).href, { waitUntil: 'commit' });
  await page.waitForSelector('body[data-ready]', { timeout: 120000 });
  if (await page.getAttribute('body', 'data-ready') !== 'yes') throw new Error('the page failed');
  const seconds = await page.evaluate(() => performance.now() / 1000);
  console.log(seconds.toFixed(3));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
