// Browser-mode side of the window benchmark.
//   node browser.mjs login URL          signs in with the demo account (the sign-in imports
//                                        the cloud's patients) and prints the patient count
//   node browser.mjs calls URL          opens the page in headless Chromium and times
//                                        sequential bound calls from the page's JavaScript
//   node browser.mjs script URL FILE MODE
//                                        opens the page at 1280x800 in headless Chromium with
//                                        a window bench script (bench/window/*.js) injected as
//                                        the window's preload injects it, and prints the lines
//                                        it reports until "done"
// URL is the line `dosarin --serve` prints: http://127.0.0.1:PORT/?token=TOKEN.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', 'frontend', 'package.json'));

const [command, url, scriptFile, scriptMode] = process.argv.slice(2);
const base = url.replace(/\/\?.*$/, '');
const token = new URL(url).searchParams.get('token');

async function bridge(name, args = []) {
  const response = await fetch(`${base}/bridge/call`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, args }),
  });
  const body = await response.json();
  if (Object.hasOwn(body, 'error')) throw new Error(`${name}: ${body.error}`);
  return body.result;
}

if (command === 'login') {
  const auth = await bridge('AuthService.Login', ['demo@pharmacy.test', 'DEMO-APP-2026']);
  if (!auth?.is_logged_in) throw new Error(`sign-in failed: ${JSON.stringify(auth)}`);
  console.log(`patients=${await bridge('PatientService.GetPatientCount')}`);
} else if (command === 'calls') {
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--log-level=3', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    // Nothing but 127.0.0.1: the page itself asks no other host for anything.
    await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForTimeout(1500);
    // The request the page's adapter makes for every call (its cookie included), with the
    // token as a header besides, as the bench's other calls send it.
    const lines = await page.evaluate(async (token) => {
      const call = async (name) => {
        const response = await fetch('/bridge/call', {
          method: 'POST',
          credentials: 'include',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
          body: JSON.stringify({ name, args: [] }),
        });
        const body = await response.json();
        if (Object.hasOwn(body, 'error')) throw body.error;
        return body.result;
      };
      const rank = (sorted, p) => sorted[Math.ceil((sorted.length * p) / 100) - 1];
      const out = [];
      // Up to count calls, fewer when the time budget (ms) runs out on a busy machine.
      const series = async (label, name, count, budget) => {
        const bytes = JSON.stringify((await call(name)) ?? null).length;
        const times = [];
        const start = performance.now();
        for (let i = 0; i < count && performance.now() - start < budget; i++) {
          const t = performance.now();
          await call(name);
          times.push(performance.now() - t);
        }
        const total = times.reduce((a, b) => a + b, 0);
        count = times.length;
        times.sort((a, b) => a - b);
        const us = (ms) => Math.round(ms * 1000);
        out.push(`result ${label} n=${count} mean_us=${us(total / count)} p50_us=${us(rank(times, 50))} ` +
          `p99_us=${us(rank(times, 99))} max_us=${us(times[count - 1])} op=${name} result_bytes=${bytes}`);
      };
      for (let i = 0; i < 100; i++) await call('UpdateService.GetCurrentVersion');
      await series('noop', 'UpdateService.GetCurrentVersion', 1000, 30000);
      await series('medications', 'MedicationService.GetMedicationList', 50, 10000);
      await series('patients', 'PatientService.GetPatients', 20, 15000);
      return out;
    }, token);
    for (const line of lines) console.log(line);
  } finally {
    await browser.close();
  }
} else if (command === 'script') {
  const fs = await import('node:fs');
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--log-level=3', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
    let finish;
    const finished = new Promise((resolve) => (finish = resolve));
    await context.exposeFunction('__winbenchReport', (line) => {
      if (/^(result|error|#)/.test(line)) console.log(line);
      if (/^(done|error)/.test(line)) finish();
    });
    const shim = 'window.webkit = { messageHandlers: { winbench: { postMessage: (t) => window.__winbenchReport(t) } } };';
    const body = fs.readFileSync(scriptFile, 'utf8');
    await context.addInitScript({ content: `${shim}\nconst WINBENCH_MODE = ${JSON.stringify(scriptMode)};\n${body}` });
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'load' });
    await Promise.race([finished, new Promise((_, reject) => setTimeout(() => reject(new Error('timed out')), 600_000))]);
  } finally {
    // A page that was playing sound can hold the browser's close back: it is not waited for.
    await Promise.race([browser.close(), new Promise((r) => setTimeout(r, 5000))]);
  }
  process.exit(0);
} else {
  console.error('usage: node browser.mjs login|calls URL | script URL FILE MODE');
  process.exit(2);
}
