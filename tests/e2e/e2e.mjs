// Browser tests: the page as the application serves it in browser mode (`dosarin --serve`),
// talking to the reference cloud service, driven through Debian's Chromium.
// Usage: node tests/e2e/e2e.mjs <dosarin binary> <dosarin-cloud binary>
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

const [appBin, cloudBin] = process.argv.slice(2).map((p) => path.resolve(p));
if (!appBin || !cloudBin) {
  console.error('usage: node e2e.mjs <dosarin binary> <dosarin-cloud binary>');
  process.exit(2);
}

const screenshotDir = process.env.DOSARIN_E2E_SCREENSHOTS || '';
const measure = process.env.DOSARIN_E2E_MEASURE === '1';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dosarin-e2e-'));
const demoAccounts = path.join(root, 'cloud', 'demo-accounts.json');
const demoPatients = JSON.parse(fs.readFileSync(path.join(root, 'cloud', 'demo-patients.json'), 'utf8'));
const DEMO = { email: 'demo@pharmacy.test', code: 'DEMO-APP-2026', pharmacy: 'Demo Community Pharmacy' };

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
  return { child, ready, exited, logPath };
}

async function stopProcess(proc) {
  if (!proc || proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  proc.child.kill('SIGTERM');
  const killer = setTimeout(() => proc.child.kill('SIGKILL'), 10_000);
  await proc.exited;
  clearTimeout(killer);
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
    ['--port', '0', '--accounts', demoAccounts, '--data', path.join(tmp, 'cloud.db')],
    { cwd: tmp },
    /listening on (http:\/\/127\.0\.0\.1:(\d+))/,
  );
  const m = await proc.ready;
  return { ...proc, url: m[1] };
}

let appRuns = 0;
// Starts `dosarin --serve` with HOME=<home> and the working directory holding config.json.
async function startApp(home, configDir) {
  appRuns += 1;
  fs.mkdirSync(home, { recursive: true });
  const proc = startProcess(
    `app${appRuns}`,
    appBin,
    ['--serve', '--port', '0'],
    { cwd: configDir, env: { ...process.env, HOME: home } },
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
function bridge(page, name, ...args) {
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

function loginCalls(page) {
  const calls = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/bridge/call') && (req.postData() || '').includes('AuthService.Login')) calls.push(req);
  });
  return calls;
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

async function waitFor(fn, what, timeout = 10_000) {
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

async function shot(page, name) {
  if (!screenshotDir) return;
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
}

const hash = (page) => page.evaluate(() => window.location.hash);
const errorLine = (page) => page.locator('.error-line');
const noticeTexts = (page, type) =>
  page.locator(`.notice[data-type="${type}"]`).evaluateAll((els) =>
    els.map((e) => ({
      title: e.querySelector('.notice-title')?.textContent.trim() ?? '',
      message: e.querySelector('.notice-message')?.textContent.trim() ?? '',
    })),
  );

// ---------------------------------------------------------------- the tests

const results = { passed: 0, failed: 0 };
async function test(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.passed += 1;
    console.log(`ok   - ${name} (${Date.now() - started} ms)`);
  } catch (err) {
    results.failed += 1;
    console.log(`FAIL - ${name}: ${err && err.stack ? err.stack : err}`);
  }
}

async function main() {
  const probe = await startProbe();
  const cloud = await startCloud();
  const configDir = path.join(tmp, 'work');
  fs.mkdirSync(configDir);
  fs.writeFileSync(
    path.join(configDir, 'config.json'),
    JSON.stringify({ api_url: `${cloud.url}/api`, probe_url: `http://127.0.0.1:${probe.address().port}/` }),
  );
  const home = path.join(tmp, 'home');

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
  // Fonts come from the public web-font service; with no network the fallback is used.
  const newPage = async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
    await context.addInitScript(audioProbe);
    await context.addInitScript(screenWatch);
    const page = await context.newPage();
    page.consoleLines = [];
    page.on('console', (msg) => page.consoleLines.push(msg.text()));
    page.on('pageerror', (err) => page.consoleLines.push(`pageerror: ${err.message}`));
    return page;
  };

  let app = await startApp(home, configDir);
  const page = await newPage();

  try {
    await test('a start without a session shows the sign-in screen and puts the location at #/', async () => {
      await page.goto(`${app.url}#/sync`);
      await page.getByText('Sign in to your pharmacy account').waitFor();
      assertEqual(await page.title(), 'dosarin', 'title');
      assertEqual(await page.getAttribute('html', 'lang'), 'en', 'language');
      assertEqual(await page.locator('#app').count(), 1, 'root elements');
      await waitFor(async () => (await hash(page)) === '#/', 'location #/');
      assertEqual(await page.getByRole('heading', { name: 'Dosarin' }).count(), 1, 'heading');
      assertEqual(await page.getByText('Secure pharmacy management').count(), 1, 'footer line');
      assertEqual(await page.getByLabel('Auth Code').getAttribute('placeholder'), 'Enter your auth code', 'placeholder');
      assertEqual(await page.getByLabel('Email').getAttribute('type'), 'email', 'e-mail input type');
      await shot(page, 'sign-in');
    });

    const logins = loginCalls(page);

    await test('sign-in with both fields empty marks both inputs and sends nothing', async () => {
      await page.getByRole('button', { name: 'Sign In' }).click();
      await errorLine(page).waitFor();
      assertEqual(await errorLine(page).textContent(), 'Please enter both email and auth code', 'error line');
      assertEqual(await page.locator('.input-error').count(), 2, 'inputs marked');
      await shot(page, 'sign-in-error');
      assertEqual(logins.length, 0, 'login calls');
    });

    await test('sign-in with the code empty marks only the code input', async () => {
      await page.getByLabel('Email').fill(DEMO.email);
      await page.getByLabel('Email').press('Enter');
      assertEqual(await errorLine(page).textContent(), 'Please enter both email and auth code', 'error line');
      assertEqual(await page.locator('.input-error').evaluateAll((els) => els.map((e) => e.id)), ['sign-in-code'], 'inputs marked');
      assertEqual(logins.length, 0, 'login calls');
    });

    await test('an address that is not an e-mail address is refused by the form itself', async () => {
      await page.getByLabel('Email').fill('not-an-address');
      await page.getByLabel('Auth Code').fill('X');
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.waitForTimeout(300);
      assertEqual(logins.length, 0, 'login calls');
      assert(await page.getByLabel('Email').evaluate((e) => !e.validity.valid), 'e-mail input should be invalid');
    });

    await test("a refused sign-in shows the cloud service's error text and keeps the typed values", async () => {
      await page.getByLabel('Email').fill(DEMO.email);
      await page.getByLabel('Auth Code').fill('WRONG-CODE');
      await page.getByRole('button', { name: 'Sign In' }).click();
      await waitFor(async () => (await errorLine(page).textContent()) === 'Invalid email or app authorization code', 'the error text');
      assertEqual(logins.length, 1, 'login calls');
      assertEqual(await page.getByLabel('Email').inputValue(), DEMO.email, 'e-mail kept');
      assertEqual(await page.getByLabel('Auth Code').inputValue(), 'WRONG-CODE', 'code kept');
      assertEqual(await page.locator('.input-error').count(), 0, 'no input marked (both are filled)');
      assertEqual(await page.locator('.notice').count(), 0, 'no notice');
    });

    await test('sign-in answers: not signed in, an empty error text, a session without a pharmacy name', async () => {
      const p = await newPage();
      try {
        let answer = null;
        await p.route('**/bridge/call', async (route) => {
          const body = JSON.parse(route.request().postData() || '{}');
          if (body.name === 'AuthService.Login' && answer) return route.fulfill({ json: answer });
          return route.continue();
        });
        await p.goto(app.url);
        await p.getByLabel('Email').fill('someone@pharmacy.test');
        await p.getByLabel('Auth Code').fill('CODE');
        const submit = p.getByRole('button', { name: 'Sign In' });

        answer = { result: { is_logged_in: false } };
        await submit.click();
        await waitFor(async () => (await p.locator('.error-line').textContent()) === 'Invalid email or auth code.', 'the not-signed-in text');

        answer = { error: '' };
        await submit.click();
        await waitFor(
          async () => (await p.locator('.error-line').textContent()) === 'Login failed. Please check your connection.',
          'the fallback text',
        );

        answer = { result: { is_logged_in: true, email: 'someone@pharmacy.test', pharmacy_id: 'PH-X' } };
        await submit.click();
        await p.locator('.sidebar').waitFor();
        assertEqual((await p.locator('.pharmacy-name').textContent()).trim(), 'Dosarin', 'sidebar name');
        assertEqual(await noticeTexts(p, 'success'), [{ title: 'Welcome', message: 'Signed in to Dosarin' }], 'notice');
        assertEqual(await p.locator('.notice').count(), 1, 'notices (failures are never notices)');
      } finally {
        await p.context().close();
      }
    });

    await test('signing in with the demo account lands on the dashboard with the right figures', async () => {
      await page.getByLabel('Auth Code').fill(DEMO.code);
      // Hold the answer back a little to see the signing-in state.
      await page.route('**/bridge/call', async (route) => {
        if ((route.request().postData() || '').includes('AuthService.Login')) await new Promise((r) => setTimeout(r, 700));
        return route.fallback();
      });
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.getByRole('button', { name: 'Signing in...' }).waitFor({ timeout: 2000 });
      assert(await page.getByRole('button', { name: 'Signing in...' }).isDisabled(), 'button disabled while signing in');
      assert(await page.getByLabel('Email').isDisabled(), 'e-mail input disabled while signing in');
      assert(await page.getByLabel('Auth Code').isDisabled(), 'code input disabled while signing in');
      assertEqual(await page.locator('.error-line').count(), 0, 'error cleared while signing in');
      await page.getByRole('heading', { name: 'Dashboard' }).waitFor({ timeout: 30_000 });
      assertEqual(await hash(page), '#/', 'location');
      assertEqual(await noticeTexts(page, 'success'), [{ title: 'Welcome', message: `Signed in to ${DEMO.pharmacy}` }], 'notices');
      assertEqual((await page.locator('.pharmacy-name').textContent()).trim(), DEMO.pharmacy, 'sidebar pharmacy');
      assertEqual((await page.locator('.user-email').textContent()).trim(), DEMO.email, 'sidebar e-mail');
      assertEqual((await page.locator('.avatar').textContent()).trim(), 'D', 'avatar');
      assertEqual((await page.locator('.nav-link.active').allTextContents()).map((t) => t.trim()), ['Dashboard'], 'highlighted entry');

      await page.locator('[data-stat="patients"]').waitFor({ timeout: 20_000 });
      const shown = {};
      for (const key of ['patients', 'medications', 'reminders', 'network']) {
        shown[key] = (await page.locator(`[data-stat="${key}"]`).textContent()).trim();
      }
      const expected = {
        patients: String(demoPatients.patients.length),
        medications: String((await bridge(page, 'MedicationService.GetActiveMedicationCount')).result),
        reminders: String((await bridge(page, 'ReminderService.GetActiveReminderCount')).result),
        network: 'Online',
      };
      assertEqual(shown, expected, 'figures');
      assert(Number(expected.reminders) > 0, 'the demo data should have active reminders');
      assertEqual((await page.locator('.network-status').textContent()).trim(), 'Online', 'header status');

      const upcoming = (await bridge(page, 'ReminderService.GetUpcomingReminders', 5)).result ?? [];
      if (upcoming.length === 0) {
        await page.getByText('No upcoming reminders').waitFor();
      } else {
        assertEqual(await page.locator('.reminder-row').count(), upcoming.length, 'upcoming rows');
        const first = (await page.locator('.reminder-row').first().textContent()).replace(/\s+/g, ' ');
        assert(first.includes(upcoming[0].title), `first row should show "${upcoming[0].title}": ${first}`);
        assert(first.includes(`${upcoming[0].patient_name ?? ""} — ${upcoming[0].medication_name ?? ""}`.trim()), `first row: ${first}`);
      }
      await shot(page, 'dashboard');
    });

    await page.unrouteAll({ behavior: 'wait' });

    await test('the welcome notice removes itself after about 4 s', async () => {
      await waitFor(async () => (await page.locator('.notice[data-type="success"]').count()) === 0, 'the notice to go', 8000);
    });

    await test('one failing dashboard call blanks every figure; "Add Reminder" leads to the reminders', async () => {
      await page.route('**/bridge/call', (route) =>
        (route.request().postData() || '').includes('ReminderService.GetActiveReminderCount')
          ? route.fulfill({ json: { error: 'database is locked' } })
          : route.fallback(),
      );
      try {
        await page.reload();
        await page.getByText('No upcoming reminders').waitFor({ timeout: 20_000 });
        const figures = [];
        for (const key of ['patients', 'medications', 'reminders', 'network']) {
          figures.push((await page.locator(`[data-stat="${key}"]`).textContent()).trim());
        }
        assertEqual(figures, ['0', '0', '0', 'Offline'], 'figures');
        assertEqual((await page.locator('.network-status').textContent()).trim(), 'Offline', 'header status');
        assertEqual(await page.locator('.notice').count(), 0, 'nothing reported on screen');
        assert(page.consoleLines.some((l) => l.startsWith('Dashboard load error:')), 'console line');
        await page.getByRole('button', { name: 'Add Reminder' }).click();
        await waitFor(async () => (await hash(page)) === '#/reminders', 'location #/reminders');
      } finally {
        await page.unrouteAll({ behavior: 'wait' });
      }
      await page.getByRole('link', { name: 'Dashboard' }).click();
      await page.locator('[data-stat="patients"]').waitFor({ timeout: 20_000 });
    });

    await test('routes: case, trailing "/", unknown paths, the highlight and "Add Patient"', async () => {
      await page.evaluate(() => (window.location.hash = '#/PATIENTS/'));
      await waitFor(async () => (await page.locator('.dashboard').count()) === 0, 'the dashboard to go');
      assertEqual(await page.locator('.nav-link.active').count(), 0, 'no entry highlighted for /PATIENTS/');
      await page.getByRole('link', { name: 'Patients' }).click();
      await waitFor(async () => (await hash(page)) === '#/patients', 'location #/patients');
      assertEqual((await page.locator('.nav-link.active').allTextContents()).map((t) => t.trim()), ['Patients'], 'highlighted entry');
      await page.evaluate(() => (window.location.hash = '#/nothing-here'));
      await waitFor(async () => (await page.locator('.nav-link.active').count()) === 0, 'no highlight');
      assertEqual(await page.locator('.sidebar').count(), 1, 'sidebar still shown');
      assertEqual((await page.locator('main').innerHTML()).trim().replace(/<!---->/g, ''), '', 'main area empty');
      await page.getByRole('link', { name: 'Dashboard' }).click();
      await page.getByRole('button', { name: 'Add Patient' }).click();
      await waitFor(async () => (await hash(page)) === '#/patients?add=true', 'location #/patients?add=true');
      await page.goBack();
      await page.getByRole('button', { name: 'Sync Data' }).click();
      await waitFor(async () => (await hash(page)) === '#/sync', 'location #/sync');
      await page.getByRole('link', { name: 'Dashboard' }).click();
      await page.locator('[data-stat="patients"]').waitFor({ timeout: 20_000 });
    });

    await test('two "reminder:alarm" events give two alarm notices and one tone; dismissing one stops it', async () => {
      for (let i = 0; i < 2; i++) {
        const answer = await bridge(page, 'NotificationService.TestAlarm');
        assert(!('error' in answer), `TestAlarm failed: ${JSON.stringify(answer)}`);
      }
      await waitFor(async () => (await page.locator('.notice[data-type="alarm"]').count()) === 2, 'two alarm notices');
      const names = demoPatients.patients.map((p) => `Reminder: ${p.first_name} ${p.last_name}`);
      for (const notice of await noticeTexts(page, 'alarm')) {
        assert(notice.title.startsWith('Reminder: '), `title: ${notice.title}`);
        assert(
          /^Amoxicillin 500mg — (1[0-2]|[1-9]):[0-5]\d (AM|PM)\. Click the bell to take action\.$/.test(notice.message),
          `message: ${notice.message}`,
        );
        assert(names.includes(notice.title), `title: ${notice.title}`);
      }
      const audio = await page.evaluate(() => {
        const r = window.__audioRecord;
        return r.contexts.map((c) => ({
          state: c.ref.state,
          closed: c.closed,
          master: c.gains[0]?.gain.value,
          oscillators: c.oscillators.map((o) => [o.type, o.frequency.value]),
        }));
      });
      assertEqual(audio.length, 1, 'audio contexts made');
      assertEqual(audio[0].state, 'running', 'audio context state');
      assert(Math.abs(audio[0].master - 0.3) < 1e-6, `master gain ${audio[0].master}`);
      assert(audio[0].oscillators.length >= 10, `oscillators: ${audio[0].oscillators.length}`);
      assertEqual(
        audio[0].oscillators.slice(0, 4),
        [
          ['square', 600],
          ['square', 800],
          ['square', 600],
          ['square', 800],
        ],
        'first notes',
      );
      await shot(page, 'alarm-notices');

      await page.locator('.notice[data-type="alarm"] .notice-dismiss').first().click();
      assertEqual(await page.locator('.notice[data-type="alarm"]').count(), 1, 'alarm notices left');
      const after = await page.evaluate(() => window.__audioRecord.contexts.map((c) => c.closed));
      assertEqual(after, [true], 'tone stopped (context closed)');
      await page.locator('.notice[data-type="alarm"] .notice-dismiss').first().click();
      assertEqual(await page.locator('.notice').count(), 0, 'notices left');
    });

    await test('"Sign out" in the sidebar returns to an empty sign-in screen at #/', async () => {
      await page.evaluate(() => (window.location.hash = '#/reminders'));
      await page.getByRole('link', { name: 'Sign out' }).click();
      await page.getByText('Sign in to your pharmacy account').waitFor();
      await waitFor(async () => (await hash(page)) === '#/', 'location #/');
      assertEqual(await page.getByLabel('Email').inputValue(), '', 'e-mail empty');
      assertEqual(await page.getByLabel('Auth Code').inputValue(), '', 'code empty');
      assertEqual(await page.locator('.error-line').count(), 0, 'no error line');
    });
  } finally {
    await page.context().close();
  }

  // The cached session outlives the page's own sign-out and the process.
  await stopProcess(app);
  app = await startApp(home, configDir);

  await test('a start with a cached session goes straight to the frame', async () => {
    const p = await newPage();
    try {
      await p.goto(app.url);
      await p.getByRole('heading', { name: 'Dashboard' }).waitFor();
      await p.locator('[data-stat="patients"]').waitFor({ timeout: 20_000 });
      assertEqual(await p.evaluate(() => window.__sawSignIn), false, 'sign-in screen seen');
      assertEqual((await p.locator('.pharmacy-name').textContent()).trim(), DEMO.pharmacy, 'sidebar pharmacy');
      assertEqual((await p.locator('[data-stat="patients"]').textContent()).trim(), String(demoPatients.patients.length), 'patients');
    } finally {
      await p.context().close();
    }
  });

  await test('"sync:progress" events follow the run and progress 100 clears isSyncing (test build)', async () => {
    const p = await newPage();
    try {
      // Serve the test build's script and style in place of the embedded ones.
      await p.route(/\/assets\/index\.(js|css)$/, (route) => {
        const file = route.request().url().endsWith('.js') ? 'index.js' : 'index.css';
        route.fulfill({ path: path.join(testPage, 'assets', file) });
      });
      await p.goto(app.url);
      await p.locator('[data-stat="patients"]').waitFor({ timeout: 20_000 });
      await p.evaluate(() => {
        window.__syncHistory = [];
        window.__syncTimer = setInterval(() => {
          const s = window.__dosarinTest.syncProgress();
          const last = window.__syncHistory[window.__syncHistory.length - 1];
          if (!last || last.progress !== s.progress || last.isSyncing !== s.isSyncing) window.__syncHistory.push(s);
        }, 1);
      });
      assertEqual(await p.evaluate(() => window.__dosarinTest.syncProgress()), { isOnline: false, isSyncing: false, progress: 0, message: '' }, 'initial store');
      const answer = await bridge(p, 'SyncService.SyncToCloud');
      assert(answer.result && answer.result.progress === 100, `SyncToCloud: ${JSON.stringify(answer)}`);
      const final = await waitFor(async () => {
        const s = await p.evaluate(() => window.__dosarinTest.syncProgress());
        return s.progress === 100 ? s : null;
      }, 'progress 100');
      assertEqual(final.isSyncing, false, 'isSyncing after 100');
      assertEqual(final.isOnline, false, 'isOnline unchanged');
      assert(['Everything is up to date', 'Sync complete!'].includes(final.message), `message: ${final.message}`);
      const history = await p.evaluate(() => window.__syncHistory);
      // Events can arrive within one poll; when an intermediate step was seen it was syncing.
      for (const s of history) if (s.progress > 0 && s.progress < 100) assertEqual(s.isSyncing, true, `isSyncing at ${s.progress}`);
    } finally {
      await p.context().close();
    }
  });

  if (measure) await measureLargeStore(newPage, configDir);

  await browser.close();
  await stopProcess(app);
  await stopProcess(cloud);
  probe.close();
}

// Time from the page's load event to the dashboard's figures with 10,000 patients.
async function measureLargeStore(newPage, configDir) {
  const home = path.join(tmp, 'home-large');
  let app = await startApp(home, configDir);
  const p = await newPage();
  await p.goto(app.url);
  await p.getByLabel('Email').fill(DEMO.email);
  await p.getByLabel('Auth Code').fill(DEMO.code);
  await p.getByRole('button', { name: 'Sign In' }).click();
  await p.locator('[data-stat="patients"]').waitFor({ timeout: 30_000 });
  await p.context().close();
  await stopProcess(app);
  const sql =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 10000) " +
    "INSERT INTO patients (first_name, last_name, phone, phone_hash, synced_at) " +
    "SELECT 'Bench' || x, 'Patient', '+23480' || x, 'bench-' || x, CURRENT_TIMESTAMP FROM n;";
  const r = spawnSync('sqlite3', [path.join(home, '.dosarin', 'dosarin.db'), sql], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  app = await startApp(home, configDir);
  const times = [];
  for (let i = 0; i < 5; i++) {
    const q = await newPage();
    await q.goto(app.url);
    await q.locator('[data-stat="patients"]').waitFor({ timeout: 30_000 });
    const t = await q.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      return { loadEvent: nav.loadEventEnd, drawn: window.__dashboardDrawnAt, count: document.querySelector('[data-stat="patients"]').textContent };
    });
    times.push(Math.round(t.drawn - t.loadEvent));
    if (i === 0) console.log(`# dashboard shows ${t.count} patients`);
    await q.context().close();
  }
  console.log(`# load event -> dashboard drawn with 10,000 patients: ${times.join(', ')} ms`);
  await stopProcess(app);
}

let exitCode = 1;
try {
  await main();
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
