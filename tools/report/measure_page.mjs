// Opens a report page in Debian's chromium (headless) and prints the seconds from the
// start of navigation until every view is drawn (body[data-ready=yes]), for
// bench/report_page.py:  node tools/report/measure_page.mjs PAGE
import { startBrowser } from './browser.mjs';

const browser = await startBrowser();
try {
  const { page, errors } = await browser.open(process.argv[2]);
  if (errors.length) throw new Error(errors.join('\n'));
  const seconds = await page.evaluate(() => performance.now() / 1000);
  console.log(seconds.toFixed(3));
} finally {
  await browser.close();
}
