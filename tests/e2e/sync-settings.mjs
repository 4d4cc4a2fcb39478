// The synchronisation and settings screens: a run followed through its progress bar, an
// offline run, the update check, sign-out, which keeps the pharmacy's records for its next
// sign-in, and their removal, which another pharmacy's sign-in asks for first. These tests upload, so they
// run against a reference cloud service of their own (two pharmacies, latest version
// 1.2.0), reached through a small proxy that can hold an upload back to see the bar
// mid-run.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';
import {
  DEMO,
  assert,
  assertEqual,
  bridge,
  cloudAddress,
  cloudListening,
  cloudTls,
  cloudTlsArgs,
  demoPatients,
  errorLine,
  expectAccessible,
  hash,
  noticeTexts,
  shot,
  stopProcess,
  test,
  tmp,
  waitFor,
} from './harness.mjs';

const OTHER = {
  email: 'other@pharmacy.test',
  code: 'OTHER-APP-7788',
  pharmacy: 'Riverside Pharmacy',
  id: 'PH-TEST-002',
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The reference cloud service with the demo account and a second, empty pharmacy.
async function startOwnCloud(dir) {
  const accounts = path.join(dir, 'accounts.json');
  const demo = JSON.parse(fs.readFileSync(path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../cloud/demo-accounts.json'), 'utf8'));
  demo.accounts.push({
    email: OTHER.email,
    app_auth_code: OTHER.code,
    security_code: '9911',
    pharmacy_id: OTHER.id,
    pharmacy_name: OTHER.pharmacy,
  });
  fs.writeFileSync(accounts, JSON.stringify(demo));
  const bin = path.resolve(process.argv[3]);
  const log = fs.createWriteStream(path.join(tmp, 'sync-settings-cloud.log'));
  const child = spawn(
    bin,
    ['--port', '0', '--accounts', accounts, '--data', path.join(dir, 'cloud.db'), '--latest-version', '1.2.0', ...cloudTlsArgs()],
    { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  child.stderr.pipe(log);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('own cloud: no ready line within 30 s')), 30_000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = line.match(cloudListening);
      if (m) {
        clearTimeout(timer);
        resolve(cloudAddress(m[1]));
      }
    });
    exited.then(() => reject(new Error('own cloud exited before it was ready')));
  });
  return { child, exited, url };
}

// Forwards to the cloud service; holds each upload back for `state.uploadDelay` ms. Over
// HTTPS when the cloud serves it, with the same certificate.
function startProxy(target) {
  const state = { uploadDelay: 0 };
  const web = cloudTls ? https : http;
  const tls = cloudTls ? { cert: fs.readFileSync(cloudTls.cert), key: fs.readFileSync(cloudTls.key) } : {};
  const server = web.createServer(tls, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      if (req.url.startsWith('/api/sync') && state.uploadDelay > 0) await sleep(state.uploadDelay);
      const upstream = web.request(`${target}${req.url}`, { method: req.method, headers: req.headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      upstream.on('error', () => {
        res.writeHead(502);
        res.end();
      });
      upstream.end(Buffer.concat(chunks));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, url: cloudAddress(server.address().port) })));
}

// A port nothing listens on.
async function deadPort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Signs in to the cloud directly and returns its answer (the pharmacy's patients).
async function cloudLogin(cloudUrl, who) {
  const r = await fetch(`${cloudUrl}/api/desktop/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: who.email, app_auth_code: who.code }),
  });
  return r.json();
}

async function signInAs(page, who) {
  await page.getByLabel('Email').fill(who.email);
  await page.getByLabel('Auth Code').fill(who.code);
  await page.getByRole('button', { name: 'Sign In' }).click();
}

async function signInToDashboard(page, who) {
  await signInAs(page, who);
  await page.locator('[data-stat="patients"]').waitFor({ timeout: 30_000 });
}

const go = async (page, link) => {
  await page.locator('.sidebar').getByRole('link', { name: link }).click();
};

const patientCount = async (page) => (await bridge(page, 'PatientService.GetPatientCount')).result;
const pending = async (page) => (await bridge(page, 'SyncService.GetPendingUploads')).result;

async function addPatient(page, first, phone) {
  const saved = await bridge(page, 'PatientService.CreateFullPatient', { name: `${first} Test`, phone_number: phone, gender: 'Female' });
  assert(!('error' in saved), `CreateFullPatient: ${JSON.stringify(saved)}`);
}

// The automatic task makes its first look 15 s after start-up and, with an empty log, runs:
// wait for that run to end and reload the page, so it cannot land in the middle of a test.
async function pastFirstAutoSync(app, page) {
  const ran = () => {
    const log = fs.readFileSync(app.logPath, 'utf8');
    const at = log.indexOf('[Sync.AutoSync] Triggering');
    return at >= 0 && log.indexOf('[Sync.Progress] 100%', at) > at;
  };
  await waitFor(ran, 'the first automatic sync', 40_000);
  await page.reload();
  await page.locator('[data-stat="patients"]').waitFor({ timeout: 30_000 });
}

export default {
  name: 'sync-settings',
  async run(ctx) {
    const dir = path.join(tmp, 'sync-settings');
    fs.mkdirSync(dir);
    const cloud = await startOwnCloud(dir);
    const proxy = await startProxy(cloud.url);
    const online = path.join(dir, 'online');
    const offline = path.join(dir, 'offline');
    fs.mkdirSync(online);
    fs.mkdirSync(offline);
    const probe = `http://127.0.0.1:${ctx.probe.address().port}/`;
    fs.writeFileSync(path.join(online, 'config.json'), JSON.stringify({ api_url: `${proxy.url}/api`, probe_url: probe }));
    fs.writeFileSync(
      path.join(offline, 'config.json'),
      JSON.stringify({
        api_url: `${proxy.url}/api`,
        probe_url: `http://127.0.0.1:${await deadPort()}/`,
        update_url: `http://127.0.0.1:${await deadPort()}/check`,
      }),
    );

    const running = [];
    // The demo import brings daily reminders whose time may be gone: their alarms would
    // cover these screens. The alarm check comes once a day here, so none rings.
    const quiet = { DOSARIN_ALARM_CHECK_MS: '86400000' };
    const open = async (configDir, name, viewport) => {
      const app = await ctx.startApp(path.join(dir, `home-${name}`), configDir, quiet);
      const page = await ctx.newPage(viewport);
      running.push({ app, page });
      await page.goto(app.url);
      return { app, page };
    };

    try {
      const { app, page } = await open(online, 'main');
      await signInToDashboard(page, DEMO);
      await pastFirstAutoSync(app, page);

      await test('a first visit shows the connection, "Never" and "Never synced"', async () => {
        await go(page, 'Sync');
        await page.getByRole('heading', { name: 'Data Sync' }).waitFor();
        await page.getByRole('heading', { name: 'Connected' }).waitFor({ timeout: 15_000 });
        assert(await page.getByText('Ready to sync data to the cloud.').isVisible(), 'online line');
        assert(await page.locator('.connection-dot.online').isVisible(), 'green status dot');
        assertEqual((await page.locator('[data-fact="last-sync"]').textContent()).trim(), 'Never', 'last sync');
        assertEqual((await page.locator('[data-fact="status"]').textContent()).trim(), 'Never synced', 'status badge');
        assertEqual(await page.getByRole('progressbar').count(), 0, 'no bar before a run');
        await expectAccessible(page, 'the sync screen');
      });

      await test('"Sync Now" drives the bar 0 → 100, green at the end, and reopening keeps it', async () => {
        await addPatient(page, 'Grace', '+15557770001');
        await page.evaluate(() => {
          window.__barValues = [];
          new MutationObserver(() => {
            const bar = document.querySelector('[role="progressbar"]');
            const v = bar && Number(bar.getAttribute('aria-valuenow'));
            if (bar && window.__barValues.at(-1) !== v) window.__barValues.push(v);
          }).observe(document.body, { subtree: true, childList: true, attributes: true });
        });
        proxy.state.uploadDelay = 1500;
        await page.getByRole('button', { name: 'Sync Now' }).click();
        const busy = page.getByRole('button', { name: 'Syncing...' });
        await busy.waitFor({ timeout: 5000 });
        assert(await busy.isDisabled(), '"Syncing..." is disabled');
        await waitFor(async () => (await page.getByRole('progressbar').getAttribute('aria-valuenow')) === '50', 'the bar at 50');
        assertEqual((await page.locator('.progress-message').textContent()).trim(), 'Uploading to cloud...', 'message mid-run');
        assertEqual((await page.locator('.progress-percent').textContent()).trim(), '50%', 'percentage mid-run');
        const mid = await page.locator('.progress-fill').evaluate((el) => ({
          transition: getComputedStyle(el).transitionDuration,
          sheen: getComputedStyle(el, '::after').animationName.endsWith('sheen'),
          sheenPeriod: getComputedStyle(el, '::after').animationDuration,
          done: el.classList.contains('done'),
        }));
        assertEqual(mid, { transition: '0.4s', sheen: true, sheenPeriod: '1.5s', done: false }, 'fill mid-run');
        await shot(page, 'sync-mid-run');
        await page.setViewportSize({ width: 1024, height: 700 });
        await shot(page, 'sync-mid-run-1024');
        await page.setViewportSize({ width: 1280, height: 800 });

        await page.getByRole('button', { name: 'Sync Now' }).waitFor({ timeout: 15_000 });
        proxy.state.uploadDelay = 0;
        const seen = await page.evaluate(() => window.__barValues);
        assert(seen[0] === 0 && seen.at(-1) === 100, `bar values ${JSON.stringify(seen)}`);
        assert(seen.every((v, i) => i === 0 || v >= seen[i - 1]), `bar values rise: ${JSON.stringify(seen)}`);
        assert(seen.includes(50), `bar values ${JSON.stringify(seen)}`);
        await waitFor(async () => (await noticeTexts(page, 'success')).some((n) => n.title === 'Sync complete'), 'the success notice');
        const notice = (await noticeTexts(page, 'success')).find((n) => n.title === 'Sync complete');
        assertEqual(notice.message, 'Synced 1 patient (1 new, 0 updated)', 'notice message');
        await waitFor(async () => (await page.locator('[data-fact="status"]').textContent()).trim() === 'Success', 'badge "Success"');
        assert((await page.locator('[data-fact="last-sync"]').textContent()).trim() !== 'Never', 'last sync time shown');

        const checkDone = async (what) => {
          assertEqual((await page.locator('.progress-percent').textContent()).trim(), '100%', `${what}: percentage`);
          const fill = await page.locator('.progress-fill').evaluate((el) => ({
            done: el.classList.contains('done'),
            background: getComputedStyle(el).backgroundImage,
            sheen: getComputedStyle(el, '::after').content,
          }));
          assert(fill.done && fill.background.includes('rgb(5, 150, 105)') && fill.background.includes('rgb(52, 211, 153)'), `${what}: green fill ${JSON.stringify(fill)}`);
          assertEqual(fill.sheen, 'none', `${what}: no sheen at 100`);
        };
        await checkDone('after the run');
        await shot(page, 'sync-done');
        await expectAccessible(page, 'the sync screen after a run');

        await go(page, 'Dashboard');
        await page.locator('[data-stat="patients"]').waitFor();
        await go(page, 'Sync');
        await page.getByRole('heading', { name: 'Connected' }).waitFor({ timeout: 15_000 });
        await checkDone('reopened');
        assertEqual((await page.locator('.progress-message').textContent()).trim(), 'Sync complete!', 'last message kept');
        await page.setViewportSize({ width: 1024, height: 700 });
        await shot(page, 'sync-done-1024');
        await page.setViewportSize({ width: 1280, height: 800 });
      });

      await test('offline, the screen says so, a run ends in a "Sync issue" warning and an update check fails', async () => {
        const off = await open(offline, 'offline');
        await signInToDashboard(off.page, DEMO);
        await go(off.page, 'Sync');
        await off.page.getByRole('heading', { name: 'No Connection' }).waitFor({ timeout: 15_000 });
        assert(await off.page.getByText('Data saved locally. Will sync when online.').isVisible(), 'offline line');
        assertEqual(await off.page.locator('.connection-dot.online').count(), 0, 'grey status dot');
        await off.page.getByRole('button', { name: 'Sync Now' }).click();
        await waitFor(async () => (await noticeTexts(off.page, 'warning')).length > 0, 'a warning notice', 15_000);
        assertEqual(
          await noticeTexts(off.page, 'warning'),
          [{ title: 'Sync issue', message: 'No internet connection available. Data will sync when online.' }],
          'warning notice',
        );
        await off.page.getByRole('button', { name: 'Sync Now' }).waitFor();
        assert(await off.page.getByRole('button', { name: 'Sync Now' }).isEnabled(), 'button enabled again');
        await shot(off.page, 'sync-offline');
        // The update check goes to update_url, which leads nowhere: it shows as failed.
        await go(off.page, 'Settings');
        await off.page.getByRole('button', { name: 'Check for Updates' }).click();
        await off.page.locator('[data-badge="update"]').waitFor({ timeout: 15_000 });
        assertEqual((await off.page.locator('[data-badge="update"]').textContent()).trim(), 'Check failed', 'badge');
        assert(await off.page.locator('[data-badge="update"]').evaluate((el) => el.classList.contains('badge-error')), 'error badge');
        await waitFor(async () => (await noticeTexts(off.page, 'error')).some((n) => n.title === 'Check failed'), 'an error notice');
        await expectAccessible(off.page, 'a failed update check');
        await off.page.context().close();
        await stopProcess(off.app);
      });

      await test('settings show the account and version; an update at 1.2.0 gives its badge and warning', async () => {
        await go(page, 'Settings');
        await page.getByRole('heading', { name: 'Settings' }).waitFor();
        await waitFor(async () => (await page.locator('[data-fact="version"]').textContent()).trim() === '1.0.0', 'version');
        assertEqual((await page.locator('.app-name').textContent()).trim(), DEMO.pharmacy, 'heading');
        assert(await page.getByText('Pharmacy Management Suite').isVisible(), 'suite line');
        assertEqual((await page.locator('[data-fact="account"]').textContent()).trim(), DEMO.email, 'account');
        assertEqual((await page.locator('[data-fact="pharmacy-id"]').textContent()).trim(), 'PH-DEMO-001', 'pharmacy id');
        assert(await page.getByText(`Check for newer versions of ${DEMO.pharmacy}.`).isVisible(), 'update line');
        assert(await page.getByText('Sign out of your account. Internet required to sign back in.').isVisible(), 'account line');
        await page.getByText('Every record is uploaded.').waitFor();
        await page.getByRole('button', { name: 'Check for Updates' }).click();
        await page.locator('[data-badge="update"]').waitFor({ timeout: 15_000 });
        assertEqual((await page.locator('[data-badge="update"]').textContent()).trim(), 'v1.2.0 available', 'badge');
        assert(await page.locator('[data-badge="update"]').evaluate((el) => el.classList.contains('badge-warning')), 'warning badge');
        assertEqual((await page.locator('.update-message').textContent()).trim(), 'Version 1.2.0 is available!', 'message box');
        assertEqual(
          (await noticeTexts(page, 'warning')).filter((n) => n.title === 'Update available'),
          [{ title: 'Update available', message: 'Version 1.2.0 is available!' }],
          'warning notice',
        );
        await shot(page, 'settings');
        await page.setViewportSize({ width: 1024, height: 700 });
        await shot(page, 'settings-1024');
        await page.setViewportSize({ width: 1280, height: 800 });
        await expectAccessible(page, 'the settings screen');
      });

      await test('the start-at-login switch shows what is registered and changes it; a failure says so and shows the truth', async () => {
        const home = path.join(dir, 'home-main');
        // The program under Wine (tests/windows/wine-app.sh) registers in its prefix's
        // registry; the Linux one writes the desktop entry, whose folder a test can block.
        const linux = !process.env.DOSARIN_WINE_EXE;
        const folder = path.join(home, '.config', 'autostart');
        const entry = path.join(folder, 'dosarin.desktop');
        const off = path.join(home, '.dosarin', 'start-at-login-off');
        const toggle = page.getByRole('switch', { name: 'Start Dosarin at login' });
        const settled = (state) =>
          waitFor(async () => (await toggle.getAttribute('aria-checked')) === state && (await toggle.isEnabled()), `the switch ${state}`);
        assert(await page.getByText('Open Dosarin when you sign in to this computer').isVisible(), 'the card\'s line');
        await settled('false'); // browser mode's start registered nothing

        if (linux) {
          // The entry's folder cannot be made: the notice, and the switch back where it was.
          fs.mkdirSync(path.dirname(folder), { recursive: true });
          fs.writeFileSync(folder, 'in the way');
          await toggle.click();
          await waitFor(async () => (await noticeTexts(page, 'error')).some((n) => n.title === 'Start at login not saved'), 'the notice');
          await settled('false');
          fs.rmSync(folder);
        }

        await toggle.click();
        await settled('true');
        if (linux) assert(fs.readFileSync(entry, 'utf8').includes('\nExec='), 'the entry written');
        await shot(page, 'settings-start-at-login');
        await page.setViewportSize({ width: 1024, height: 700 });
        await toggle.scrollIntoViewIfNeeded();
        await shot(page, 'settings-start-at-login-1024');
        await page.setViewportSize({ width: 1280, height: 800 });
        await expectAccessible(page, 'the settings screen with start at login on');

        await toggle.focus();
        await page.keyboard.press('Space');
        await settled('false');
        if (linux) assert(!fs.existsSync(entry), 'the entry removed');
        assert(fs.existsSync(off), 'the choice kept in the data directory');
      });

      await test('signing out and in again loses nothing: the contact history still shows its entries', async () => {
        await addPatient(page, 'Ada', '+15557770002');
        const ada = (await bridge(page, 'PatientService.SearchPatients', 'Ada')).result[0].id;
        const called = await bridge(page, 'CallService.RecordCallOutcome', { patient_id: ada, outcome: 'No answer', note: 'left a message' });
        assert(!('error' in called), `RecordCallOutcome: ${JSON.stringify(called)}`);
        assert('result' in (await bridge(page, 'PatientService.RevealPhone', ada, '4321', 'patient detail')), 'revealed');
        await go(page, 'Dashboard');
        await go(page, 'Settings');
        await page.getByText('1 record not yet uploaded (1 patient).').waitFor();
        assert(await page.getByText('Your records stay on this computer and are there again when you sign back in.').isVisible(), 'the sign-out line');
        await page.getByRole('button', { name: 'Sign Out' }).click();
        await page.getByText('Sign in to your pharmacy account').waitFor({ timeout: 15_000 });
        await waitFor(async () => (await hash(page)) === '#/', 'location #/');
        assertEqual(await page.getByRole('dialog').count(), 0, 'no question');
        assertEqual((await bridge(page, 'AuthService.GetCachedAuth')).result.is_logged_in, false, 'session ended');
        // Signed out, no bound operation reaches the records.
        assertEqual(await bridge(page, 'PatientService.GetPatientCount'), { error: 'not signed in', kind: 'not_signed_in' }, 'records refused');
        assertEqual(await bridge(page, 'CallService.GetContactHistory', ada), { error: 'not signed in', kind: 'not_signed_in' }, 'history refused');

        const expected = demoPatients.patients.length + 2;
        await signInToDashboard(page, DEMO);
        await waitFor(async () => (await page.locator('[data-stat="patients"]').textContent()).trim() === String(expected), `${expected} patients`);
        assertEqual(await pending(page), { patients: 1, medications: 0, reminders: 0 }, 'Ada still waits to be uploaded');
        await page.evaluate((id) => { window.location.hash = `#/patients/${id}`; }, ada);
        await page.locator('.history-row').first().waitFor({ timeout: 15_000 });
        const titles = await page.locator('.history-title').allTextContents();
        // Both came in the same second: their order among themselves is not fixed.
        assertEqual(titles.map((t) => t.trim()).sort(), ['No answer', 'Phone revealed \u2014 patient detail'], 'the history after the round trip');
      });

      await test('another pharmacy signs in only after the first one\'s records are removed with its code', async () => {
        // The sidebar's sign-out keeps the session and the records, as a new user would find them.
        await page.locator('.sidebar').getByRole('link', { name: 'Sign out' }).click();
        await signInAs(page, OTHER);
        await errorLine(page).waitFor({ timeout: 15_000 });
        assertEqual(
          (await errorLine(page).textContent()).trim(),
          `this computer holds records of ${DEMO.pharmacy} that wait to be uploaded (1 patient): sign in to that pharmacy and synchronise, or remove its records from this computer, before signing in to another pharmacy`,
          'refusal',
        );
        assertEqual((await bridge(page, 'AuthService.GetCachedAuth')).result.pharmacy_id, 'PH-DEMO-001', 'first session kept');
        const offer = page.getByRole('button', { name: `Remove the records of ${DEMO.pharmacy}...` });
        await offer.waitFor();
        await shot(page, 'sign-in-refused');
        await expectAccessible(page, 'the refused sign-in');

        await offer.click();
        const dialog = page.getByRole('dialog', { name: 'Remove records from this computer' });
        await dialog.waitFor();
        const shown = (await bridge(page, 'AuthService.GetLocalRecords')).result;
        assertEqual(
          (await dialog.locator('.loss').textContent()).trim(),
          '1 patient not uploaded, 1 call record and 1 reveal record exist only on this computer and will be lost for good.',
          'what will be lost',
        );
        await sleep(300); // the backdrop's fade-in
        await shot(page, 'remove-records-code');
        await expectAccessible(page, 'the removal dialog');
        // A wrong code, through both steps: nothing goes.
        await dialog.getByLabel(`Security code of ${DEMO.pharmacy}`).fill('0000');
        await dialog.getByRole('button', { name: 'Continue' }).click();
        await dialog.getByRole('button', { name: 'Remove for good' }).click();
        await dialog.locator('.field-error').waitFor();
        assertEqual((await dialog.locator('.field-error').textContent()).trim(), 'Security code is incorrect.', 'wrong code');
        assertEqual((await bridge(page, 'AuthService.GetLocalRecords')).result, shown, 'nothing removed');

        await dialog.getByLabel(`Security code of ${DEMO.pharmacy}`).fill('4321');
        await dialog.getByRole('button', { name: 'Continue' }).click();
        assertEqual(
          (await dialog.locator('.loss').textContent()).trim(),
          '1 patient not uploaded, 1 call record and 1 reveal record will be lost for good. This cannot be undone.',
          'the second confirmation',
        );
        await shot(page, 'remove-records-confirm');
        await dialog.getByRole('button', { name: 'Remove for good' }).click();
        // The sign-in that asked for it goes on.
        await page.locator('[data-stat="patients"]').waitFor({ timeout: 30_000 });
        assertEqual((await page.locator('.pharmacy-name').textContent()).trim(), OTHER.pharmacy, 'sidebar pharmacy');
        await waitFor(async () => (await page.locator('[data-stat="patients"]').textContent()).trim() === '0', 'no patients');
        assertEqual((await bridge(page, 'PatientService.GetPatients')).result, null, 'patient list');
        assertEqual((await bridge(page, 'ReminderService.GetReminders')).result, null, 'reminder list');
        assertEqual((await cloudLogin(cloud.url, OTHER)).patients, [], 'nothing uploaded to the second pharmacy');
      });

      await test('Settings removes the records only after the code and a second confirmation, saying what is lost', async () => {
        await addPatient(page, 'Zed', '+15557770003');
        await go(page, 'Settings');
        const line = page.locator('[data-only-here]');
        await waitFor(async () => (await line.getAttribute('data-only-here')) === '1 patient not uploaded', 'the count');
        assertEqual((await line.textContent()).replace(/\s+/g, ' ').trim(), '1 patient kept here; 1 patient not uploaded exist only on this computer.', 'records line');
        await shot(page, 'settings-records');
        await page.setViewportSize({ width: 1024, height: 700 });
        await shot(page, 'settings-records-1024');
        await page.setViewportSize({ width: 1280, height: 800 });
        await expectAccessible(page, 'the settings screen with its records');
        await page.getByRole('button', { name: 'Remove from this computer...' }).click();
        const dialog = page.getByRole('dialog', { name: 'Remove records from this computer' });
        await dialog.getByLabel(`Security code of ${OTHER.pharmacy}`).fill('9911');
        await dialog.getByRole('button', { name: 'Continue' }).click();
        // Back from the second step keeps everything.
        await dialog.getByRole('button', { name: 'Back' }).click();
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        assertEqual(await patientCount(page), 1, 'nothing removed');
        await page.getByRole('button', { name: 'Remove from this computer...' }).click();
        await dialog.getByLabel(`Security code of ${OTHER.pharmacy}`).fill('9911');
        await dialog.getByRole('button', { name: 'Continue' }).click();
        await dialog.getByRole('button', { name: 'Remove for good' }).click();
        await page.getByText('Sign in to your pharmacy account').waitFor({ timeout: 15_000 });
        assert((await noticeTexts(page, 'success')).some((n) => n.title === 'Records removed'), 'the notice');
        await signInToDashboard(page, OTHER);
        await waitFor(async () => (await page.locator('[data-stat="patients"]').textContent()).trim() === '0', 'Zed is gone');
      });
    } finally {
      for (const { app, page } of running) {
        await page.context().close().catch(() => {});
        await stopProcess(app);
      }
      proxy.server.close();
      cloud.child.kill('SIGTERM');
      await cloud.exited;
    }
  },
};
