// Browser-mode side of the patient list benchmark (bench/patients_screen.sh runs it):
//   node bench/patients_screen.mjs URL [RUNS]
// URL is the line `dosarin --serve` prints; the data directory behind it must hold the
// bench patients and a cached session. Opens the page in headless Chromium and runs the
// in-page measurement of bench/window/patients_screen.js, once as the browser asks for its
// answers (compressed when browser mode offers it) and once with "Accept-Encoding:
// identity" on the page's requests. PATIENTS_BENCH_SHOTS=<dir> also saves screenshots there.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'frontend', 'package.json'));
const { chromium } = require('playwright-core');

const [url, runsArg] = process.argv.slice(2);
if (!url) {
  console.error('usage: node bench/patients_screen.mjs URL [RUNS]');
  process.exit(2);
}
const runs = Number(runsArg ?? 5);
const base = url.replace(/\/\?.*$/, '');
const token = new URL(url).searchParams.get('token');

async function bridge(name, args = [], headers = {}) {
  const t = performance.now();
  const response = await fetch(`${base}/bridge/call`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify({ name, args }),
  });
  const text = await response.text();
  const ms = performance.now() - t;
  const body = JSON.parse(text);
  if (Object.hasOwn(body, 'error')) throw new Error(`${name}: ${body.error}`);
  return { result: body.result, bytes: text.length, ms, encoding: response.headers.get('content-encoding') ?? 'none' };
}

const count = (await bridge('PatientService.GetPatientCount')).result;
console.log(`store: ${count} patients`);

const launch = () =>
  chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--log-level=3', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--js-flags=--expose-gc', '--enable-precise-memory-info'],
  });

// A page at 1280x800 showing the dashboard, with the in-page measurement added and nothing
// but 127.0.0.1 reachable (the style sheet names a public web-font service).
async function openPage(browser, identity) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  if (identity) await context.setExtraHTTPHeaders({ 'Accept-Encoding': 'identity' });
  await context.addInitScript({ path: path.join(here, 'window', 'patients_screen.js') });
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  await page.locator('[data-stat="patients"]').waitFor({ timeout: 60_000 });
  await page.waitForTimeout(1500);
  const lines = [];
  await page.exposeFunction('__benchReport', (text) => lines.push(text));
  const measure = async (n) => {
    await page.evaluate((n) => window.__patientsBench(n, (t) => window.__benchReport(t)), n);
    return lines.splice(0);
  };
  return { context, page, measure };
}

// The first visit to Patients since browser mode started, before any other call to the finder.
{
  const browser = await launch();
  try {
    const { context, measure } = await openPage(browser, true);
    console.log('-- Chromium, the first visit to Patients since the start');
    for (const line of await measure(1)) console.log(line.replace(/^run 1/, 'first visit'));
    await context.close();
  } finally {
    await browser.close();
  }
}
// The finder through browser mode (HTTP and JSON included), best of 5 after a first call.
const finds = [
  ['first page by name', { text: '', sort: 'name', page_size: 25, page: 1 }],
  ['page 1,000 by name', { text: '', sort: 'name', page_size: 25, page: 1000 }],
  ['first page by change', { text: '', sort: 'updated', page_size: 25, page: 1 }],
  ['"7234"', { text: '7234', sort: 'name', page_size: 25, page: 1 }],
  ['a whole phone number', { text: '0803 123 4567', sort: 'name', page_size: 25, page: 1 }],
];
for (const [what, query] of finds) {
  const times = [];
  for (let i = 0; i < 6; i++) times.push((await bridge('PatientService.FindPatients', [query])).ms);
  console.log(`FindPatients, ${what}: ${Math.min(...times.slice(1)).toFixed(1)} ms (first call ${times[0].toFixed(1)} ms)`);
}

const browser = await launch();
try {
  for (const variant of ['as the browser asks (Accept-Encoding: gzip, deflate, br, zstd)', 'Accept-Encoding: identity']) {
    const identity = variant.startsWith('Accept-Encoding: identity');
    const { context, page, measure } = await openPage(browser, identity);
    const encodings = new Set();
    page.on('response', async (response) => {
      if (response.url().endsWith('/bridge/call')) encodings.add((await response.allHeaders())['content-encoding'] ?? 'none');
    });
    // Compressed answers take seconds each at present: one run is enough to show it.
    const variantRuns = identity ? runs : 1;
    const lines = await measure(variantRuns);
    console.log(`-- Chromium, ${variant}, ${variantRuns} run(s); answers encoded: ${[...encodings].join(', ')}`);
    for (const line of lines) console.log(line);
    // PATIENTS_BENCH_SHOTS=<dir>: how the list looks with the whole store, at both sizes.
    if (identity && process.env.PATIENTS_BENCH_SHOTS) {
      const dir = process.env.PATIENTS_BENCH_SHOTS;
      await page.evaluate(() => (location.hash = '#/'));
      await page.locator('[data-stat="patients"]').waitFor();
      await page.evaluate(() => (location.hash = '#/patients'));
      await page.locator('.patient-row').nth(9).waitFor({ timeout: 60_000 });
      await page.getByPlaceholder('Search by name or phone...').fill('');
      await page.waitForTimeout(1000);
      await page.getByRole('button', { name: 'Next' }).click();
      await page.screenshot({ path: path.join(dir, `patients-${count}-1280.png`) });
      await page.setViewportSize({ width: 1024, height: 700 });
      await page.screenshot({ path: path.join(dir, `patients-${count}-1024.png`) });
    }
    await context.close();
  }
} finally {
  await browser.close();
}
