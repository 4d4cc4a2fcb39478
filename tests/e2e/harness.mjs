// The browser tests' shared start-up and helpers: the page as the application serves it in
// browser mode (`dosarin --serve`), talking to the reference cloud service, driven through
// Debian's Chromium. Each screen's tests live in a file of their own beside this one and are
// listed in e2e.mjs.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const frontend = path.join(root, 'frontend');
const { chromium } = createRequire(path.join(frontend, 'package.json'))('playwright-core');

let appBin = '';
let cloudBin = '';

const screenshotDir = process.env.DOSARIN_E2E_SCREENSHOTS || '';
// DOSARIN_E2E_TLS=<dir>: the reference cloud serves HTTPS with <dir>/cert.pem and key.pem
// (made out to localhost) and the application reaches it as https://localhost:PORT; Node
// trusts the certificate through NODE_EXTRA_CA_CERTS, set by whoever asks for this.
const tlsDir = process.env.DOSARIN_E2E_TLS || '';
export const cloudTls = tlsDir ? { cert: path.join(tlsDir, 'cert.pem'), key: path.join(tlsDir, 'key.pem') } : null;
// The arguments that make a cloud service serve HTTPS, and the address the application
// uses for one listening on `port`.
export const cloudTlsArgs = () => (cloudTls ? ['--cert', cloudTls.cert, '--key', cloudTls.key] : []);
export const cloudListening = /listening on https?:\/\/127\.0\.0\.1:(\d+)/;
export const cloudAddress = (port) => (cloudTls ? `https://localhost:${port}` : `http://127.0.0.1:${port}`);
// DOSARIN_E2E_STOP_SIGNAL: what stops the programs (SIGTERM unless told; a Windows program
// under Wine is ended outright by SIGTERM and stops cleanly on SIGINT).
const stopSignal = process.env.DOSARIN_E2E_STOP_SIGNAL || 'SIGTERM';
export const measure = process.env.DOSARIN_E2E_MEASURE === '1';
export const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dosarin-e2e-'));
const demoAccounts = path.join(root, 'cloud', 'demo-accounts.json');
export const demoPatients = JSON.parse(fs.readFileSync(path.join(root, 'cloud', 'demo-patients.json'), 'utf8'));
export const DEMO = { email: 'demo@pharmacy.test', code: 'DEMO-APP-2026', pharmacy: 'Demo Community Pharmacy' };

// ---------------------------------------------------------------- processes

const children = new Set();

function startProcess(label, bin, args, options, readyPattern) {
  const logPath = path.join(tmp, `${label}.log`);
  const log = fs.createWriteStream(logPath);
  const child = spawn(bin, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.stderr.pipe(log, { end: false });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  exited.then(() => children.delete(child));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${label}: no ready line within 30 s (log: ${logPath})`)), 30_000);
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      log.write(`[stdout] ${line}\n`);
      const m = line.match(readyPattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${label} exited (code ${code}, signal ${signal}) before it was ready; log: ${logPath}`));
    });
  });
  return { child, ready, exited, logPath, label };
}

// Programs that did not end with status 0 when asked to stop (checked at the end).
const uncleanStops = [];

export async function stopProcess(proc) {
  if (!proc || proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  proc.child.kill(stopSignal);
  const killer = setTimeout(() => proc.child.kill('SIGKILL'), 10_000);
  const { code, signal } = await proc.exited;
  clearTimeout(killer);
  if (code !== 0) uncleanStops.push(`${proc.label}: code ${code}, signal ${signal} (log: ${proc.logPath})`);
}

function killAll() {
  for (const child of children) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
}
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    killAll();
    process.exit(1);
  });
}

// The connectivity probe's target: answers every request with 200.
function startProbe() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(req.method === 'HEAD' ? undefined : 'ok');
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function startCloud() {
  const proc = startProcess(
    'cloud',
    cloudBin,
    ['--port', '0', '--accounts', demoAccounts, '--data', path.join(tmp, 'cloud.db'), ...cloudTlsArgs()],
    { cwd: tmp },
    cloudListening,
  );
  const m = await proc.ready;
  return { ...proc, url: cloudAddress(m[1]) };
}

let appRuns = 0;
// Starts `dosarin --serve` with HOME=<home> (and XDG_CONFIG_HOME in it) and the working
// directory holding config.json; `env` adds settings such as DOSARIN_ALARM_CHECK_MS.
export async function startApp(home, configDir, env = {}) {
  appRuns += 1;
  fs.mkdirSync(home, { recursive: true });
  const proc = startProcess(
    `app${appRuns}`,
    appBin,
    ['--serve', '--port', '0'],
    // Start at login, should a test turn it on, goes to the test's home too.
    { cwd: configDir, env: { ...process.env, XDG_CONFIG_HOME: path.join(home, '.config'), ...env, HOME: home } },
    /(http:\/\/127\.0\.0\.1:(\d+)\/\?token=([A-Za-z0-9._~%-]+))/,
  );
  const m = await proc.ready;
  return { ...proc, url: m[1], origin: `http://127.0.0.1:${m[2]}` };
}

// ---------------------------------------------------------------- browser helpers

// Records the Web Audio activity of the page: audio contexts made, their state, the master
// gain and every oscillator with its type and frequency.
function audioProbe() {
  const Real = window.AudioContext;
  const record = { contexts: [] };
  window.__audioRecord = record;
  if (!Real) return;
  window.AudioContext = class extends Real {
    constructor(...args) {
      super(...args);
      const entry = { gains: [], oscillators: [], closed: false, ref: this };
      record.contexts.push(entry);
      const createGain = this.createGain.bind(this);
      const createOscillator = this.createOscillator.bind(this);
      this.createGain = () => {
        const g = createGain();
        entry.gains.push(g);
        return g;
      };
      this.createOscillator = () => {
        const o = createOscillator();
        entry.oscillators.push(o);
        return o;
      };
      const close = this.close.bind(this);
      this.close = () => {
        entry.closed = true;
        return close();
      };
    }
  };
}

// Notes whether the sign-in screen was ever drawn, and when the dashboard's figures were.
function screenWatch() {
  window.__sawSignIn = false;
  window.__dashboardDrawnAt = null;
  new MutationObserver(() => {
    if (!document.body) return;
    if (document.body.textContent.includes('Sign in to your pharmacy account')) window.__sawSignIn = true;
    if (window.__dashboardDrawnAt === null && document.querySelector('[data-stat="patients"]')) {
      window.__dashboardDrawnAt = performance.now();
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

// Calls a bound operation from inside the page, as the page itself would in browser mode.
export function bridge(page, name, ...args) {
  return page.evaluate(
    async ({ name, args }) => {
      const r = await fetch('/bridge/call', {
        method: 'POST',
        credentials: 'include',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name, args }),
      });
      return r.json();
    },
    { name, args },
  );
}

// Pauses every active reminder, so none falls due at the scheduler's next check (the page
// can take due reminders off the scheduler in no other way).
export async function pauseActiveReminders(page) {
  for (const reminder of (await bridge(page, 'ReminderService.GetReminders')).result ?? [])
    if (reminder.is_active) await bridge(page, 'ReminderService.ToggleReminder', reminder.id);
}

export function loginCalls(page) {
  const calls = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/bridge/call') && (req.postData() || '').includes('AuthService.Login')) calls.push(req);
  });
  return calls;
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

export async function waitFor(fn, what, timeout = 10_000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

// Where screenshots go ('' when they are not asked for).
export const screenshotsTo = () => screenshotDir;

export async function shot(page, name) {
  if (!screenshotDir) return;
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
}

export const hash = (page) => page.evaluate(() => window.location.hash);
export const errorLine = (page) => page.locator('.error-line');
export const noticeTexts = (page, type) =>
  page.locator(`.notice[data-type="${type}"]`).evaluateAll((els) =>
    els.map((e) => ({
      title: e.querySelector('.notice-title')?.textContent.trim() ?? '',
      message: e.querySelector('.notice-message')?.textContent.trim() ?? '',
    })),
  );

// ---------------------------------------------------------------- accessibility

const axeSource = fs.readFileSync(createRequire(path.join(frontend, 'package.json')).resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe on what the page shows now; fails on any violation of impact "serious" or
// "critical", naming the rule and the first elements it found.
export async function expectAccessible(page, what) {
  // Evaluated rather than added as a <script>: the page's policy refuses inline scripts.
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    // Colours are judged as they end up: finite transitions and animations (a dialog or a
    // notice fading in) are let finish first; endless ones (spinners, the bell) are not.
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
  });
  if (violations.length > 0) throw new Error(`accessibility of ${what}:\n  ${violations.join('\n  ')}`);
}

// ---------------------------------------------------------------- test runner

export const results = { passed: 0, failed: 0 };
let suitePrefix = '';

export async function test(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.passed += 1;
    console.log(`ok   - ${suitePrefix}${name} (${Date.now() - started} ms)`);
  } catch (err) {
    results.failed += 1;
    console.log(`FAIL - ${suitePrefix}${name}: ${err && err.stack ? err.stack : err}`);
  }
}

// ---------------------------------------------------------------- the shared start-up

// Starts the probe, the reference cloud service, a test build of the page and Chromium, and
// returns what the suites share. `ctx.signedIn()` gives a suite a page of its own, signed in
// with the demo account on an application with a fresh data directory.
async function startFixture() {
  const probe = await startProbe();
  const cloud = await startCloud();
  const configDir = path.join(tmp, 'work');
  fs.mkdirSync(configDir);
  fs.writeFileSync(
    path.join(configDir, 'config.json'),
    JSON.stringify({ api_url: `${cloud.url}/api`, probe_url: `http://127.0.0.1:${probe.address().port}/` }),
  );

  // A test build of the page (it exposes window.__dosarinTest) for the checks of the
  // stores; everything else runs on the page the executable embeds.
  const testPage = path.join(tmp, 'page-test');
  const built = spawnSync('npx', ['vite', 'build', '--mode', 'e2e', '--outDir', testPage, '--emptyOutDir', '--logLevel', 'error'], {
    cwd: frontend,
    encoding: 'utf8',
  });
  if (built.status !== 0) throw new Error(`test build failed: ${built.stderr || built.stdout}`);

  // Playwright gives every launch a fresh temporary profile (--user-data-dir) of its own.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });

  // Every request that leaves 127.0.0.1 is refused and recorded: the page must not make any.
  // So is everything the page's Content-Security-Policy refuses, except on a page whose test
  // provokes it (page.provokesPolicy = true).
  const outsideRequests = [];
  const policyViolations = [];
  const newPage = async ({ width = 1280, height = 800 } = {}) => {
    const context = await browser.newContext({ viewport: { width, height } });
    await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => {
      outsideRequests.push(route.request().url());
      return route.abort();
    });
    await context.exposeBinding('__policyViolated', ({ page }, v) => {
      if (!page.provokesPolicy) policyViolations.push(v);
    });
    await context.addInitScript(() =>
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__policyViolated(`${e.effectiveDirective} refused ${e.blockedURI || 'inline'} (${e.sourceFile}:${e.lineNumber})`),
      ),
    );
    await context.addInitScript(audioProbe);
    await context.addInitScript(screenWatch);
    const page = await context.newPage();
    page.consoleLines = [];
    page.on('console', (msg) => page.consoleLines.push(msg.text()));
    page.on('pageerror', (err) => page.consoleLines.push(`pageerror: ${err.message}`));
    return page;
  };

  let homes = 0;
  // A fresh application (new data directory) and a page signed in with the demo account,
  // showing the dashboard. Close with `await s.close()`.
  const signedIn = async (viewport) => {
    homes += 1;
    const home = path.join(tmp, `home-suite-${homes}`);
    const app = await startApp(home, configDir);
    const page = await newPage(viewport);
    await page.goto(app.url);
    await page.getByLabel('Email').fill(DEMO.email);
    await page.getByLabel('Auth Code').fill(DEMO.code);
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.locator('[data-stat="patients"]').waitFor({ timeout: 30_000 });
    const close = async () => {
      await page.context().close();
      await stopProcess(app);
    };
    return { app, page, home, close };
  };

  const stop = async () => {
    await browser.close();
    await stopProcess(cloud);
    probe.close();
  };
  return { probe, cloud, configDir, testPage, browser, newPage, signedIn, outsideRequests, policyViolations, startApp, stop };
}

// Runs the suites in order (each is `{ name, run(ctx) }`), then reports and exits.
// DOSARIN_E2E_ONLY=name,name runs only those suites (suites that continue another's page
// need that one too); DOSARIN_E2E_SKIP=name,name runs all but those.
export async function runSuites(suites) {
  [appBin, cloudBin] = process.argv.slice(2).map((p) => path.resolve(p));
  if (!appBin || !cloudBin) {
    console.error('usage: node e2e.mjs <dosarin binary> <dosarin-cloud binary>');
    process.exit(2);
  }
  const only = (process.env.DOSARIN_E2E_ONLY || '').split(',').filter(Boolean);
  const skip = (process.env.DOSARIN_E2E_SKIP || '').split(',').filter(Boolean);
  let exitCode = 1;
  try {
    const ctx = await startFixture();
    try {
      for (const suite of suites) {
        if ((only.length > 0 && !only.includes(suite.name)) || skip.includes(suite.name)) continue;
        suitePrefix = `${suite.name}: `;
        try {
          await suite.run(ctx);
        } catch (err) {
          results.failed += 1;
          console.log(`FAIL - ${suite.name} (suite): ${err && err.stack ? err.stack : err}`);
        }
      }
      suitePrefix = '';
      await test('no request left the machine', async () => {
        assertEqual(ctx.outsideRequests, [], 'requests to other hosts');
      });
      await test("the page's own script, style, typeface and images broke no rule of its policy", async () => {
        assertEqual(ctx.policyViolations, [], 'Content-Security-Policy violations');
      });
    } finally {
      await ctx.stop();
    }
    await test('every program asked to stop stopped cleanly (status 0)', async () => {
      assertEqual(uncleanStops, [], 'unclean stops');
    });
    exitCode = results.failed === 0 && results.passed > 0 ? 0 : 1;
  } catch (err) {
    results.failed += 1;
    console.log(`FAIL - harness: ${err && err.stack ? err.stack : err}`);
  } finally {
    killAll();
    for (const f of fs.readdirSync(tmp).filter((f) => f.endsWith('.log'))) {
      if (results.failed > 0) {
        const text = fs.readFileSync(path.join(tmp, f), 'utf8').split('\n').slice(-15).join('\n');
        console.log(`--- last lines of ${f}:\n${text}`);
      }
    }
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  console.log(`${results.passed} passed, ${results.failed} failed`);
  process.exit(exitCode);
}
