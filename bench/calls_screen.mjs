// Browser-mode side of the Calls screen benchmark (bench/calls_screen.sh runs it):
//   node bench/calls_screen.mjs URL [RUNS]
// URL is the line `dosarin --serve` prints; the data directory behind it holds the bench
// store and a cached session. Times, in headless Chromium at 1280x800, a change of location
// to the first frame that shows the late list's first page, and the report (the in-page
// measurement of bench/window/calls_screen.js, which the window runs too); and the CSV
// exports as bound calls.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'frontend', 'package.json'));
const { chromium } = require('playwright-core');

const [url, runsArg] = process.argv.slice(2);
if (!url) {
  console.error('usage: node bench/calls_screen.mjs URL [RUNS]');
  process.exit(2);
}
const runs = Number(runsArg ?? 5);
const base = url.replace(/\/\?.*$/, '');
const token = new URL(url).searchParams.get('token');

async function bridge(name, args = []) {
  const t = performance.now();
  const response = await fetch(`${base}/bridge/call`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', 'Accept-Encoding': 'identity' },
    body: JSON.stringify({ name, args }),
  });
  const body = JSON.parse(await response.text());
  if (Object.hasOwn(body, 'error')) throw new Error(`${name}: ${body.error}`);
  return { result: body.result, ms: performance.now() - t };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(0)} ms (${xs.map((x) => x.toFixed(0)).join(', ')})`;

// The store's first reading works the late list out from scratch; later ones keep it.
const late = await bridge('CallService.GetLateList', [0, 50]);
const again = await bridge('CallService.GetLateList', [0, 50]);
console.log(`store: ${late.result.total} late medications; the late list's first page as a bound call: ` +
  `${late.ms.toFixed(0)} ms the first time (worked out from scratch), ${again.ms.toFixed(1)} ms the next`);

// The history's last days, as many as make about 10,000 rows.
const day = (n) => {
  const d = new Date(Date.now() - n * 86_400_000);
  const p = (v) => String(v).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
};
const filter = { outcome: '', from: day(4), to: day(0) };
const exports = { history: [], late: [] };
let historyRows = 0;
for (let i = 0; i < runs; i++) {
  const h = await bridge('CallService.ExportCallList', ['history', filter]);
  historyRows = h.result.split('\r\n').length - 2;
  exports.history.push(h.ms);
  exports.late.push((await bridge('CallService.ExportCallList', ['late', {}])).ms);
}
console.log(`CSV export, history of ${historyRows} rows: ${fmt(exports.history)}`);
console.log(`CSV export, the whole late list (${late.result.total} rows): ${fmt(exports.late)}`);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--log-level=3', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  await context.setExtraHTTPHeaders({ 'Accept-Encoding': 'identity' });
  await context.addInitScript({ path: path.join(here, 'window', 'calls_screen.js') });
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  await page.locator('[data-stat="patients"]').waitFor({ timeout: 60_000 });
  await page.waitForTimeout(1500);
  const lines = [];
  await page.exposeFunction('__benchReport', (text) => lines.push(text));
  await page.evaluate((n) => window.__callsBench(n, (t) => window.__benchReport(t)), runs);
  for (const line of lines) console.log(line);
  await context.close();
} finally {
  await browser.close();
}
