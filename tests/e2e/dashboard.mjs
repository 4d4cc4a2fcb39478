// The dashboard: signing in with the demo account, its figures and upcoming reminders, and
// how it reports a failing call. Continues on the sign-in suite's page.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import {
  DEMO,
  assert,
  assertEqual,
  bridge,
  demoPatients,
  errorLine,
  expectAccessible,
  hash,
  loginCalls,
  measure,
  noticeTexts,
  shot,
  startApp,
  stopProcess,
  test,
  tmp,
  waitFor,
} from './harness.mjs';

export default {
  name: 'dashboard',
  async run(ctx) {
    const { page, configDir, newPage } = ctx;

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
    assertEqual(
      [await page.locator('.pharmacy-name').getAttribute('title'), await page.locator('.user-email').getAttribute('title')],
      [DEMO.pharmacy, DEMO.email],
      'sidebar tooltips',
    );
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
    // Said once, in its figure: the header does not repeat it.
    assertEqual(await page.getByText('Online', { exact: true }).count(), 1, 'one "Online"');

    const upcoming = (await bridge(page, 'ReminderService.GetUpcomingReminders', 5)).result ?? [];
    if (upcoming.length === 0) {
      await page.getByText('No upcoming reminders').waitFor();
    } else {
      assertEqual(await page.locator('.reminder-row').count(), upcoming.length, 'upcoming rows');
      // In the order they next ring, each with its day.
      const days = upcoming.map((r) => r.next_due);
      assertEqual(days, [...days].sort(), 'ordered by the day they next ring');
      for (const day of await page.locator('.reminder-row [data-field="day"]').allTextContents()) {
        assert(/^(Today|Tomorrow|(Sun|Mon|Tue|Wed|Thu|Fri|Sat) \d{1,2} [A-Z][a-z]{2}( \d{4})?)$/.test(day.trim()), `day label: ${day}`);
      }
      const first = (await page.locator('.reminder-row').first().textContent()).replace(/\s+/g, ' ');
      assert(first.includes(upcoming[0].title), `first row should show "${upcoming[0].title}": ${first}`);
      const who = upcoming[0].medication_name ? `${upcoming[0].patient_name} — ${upcoming[0].medication_name}` : upcoming[0].patient_name;
      assert(first.includes(who), `first row: ${first}`);
    }
    await expectAccessible(page, 'the dashboard with the welcome notice');
    await shot(page, 'dashboard');
  });

  await page.unrouteAll({ behavior: 'wait' });

  await test('the welcome notice removes itself after about 4 s', async () => {
    await waitFor(async () => (await page.locator('.notice[data-type="success"]').count()) === 0, 'the notice to go', 8000);
  });

  await test('one failing dashboard call blanks its own figure only; the others and the lists still show', async () => {
    const expected = [
      String(demoPatients.patients.length),
      String((await bridge(page, 'MedicationService.GetActiveMedicationCount')).result),
      '\u2014could not be loaded',
      'Online',
    ];
    await page.route('**/bridge/call', (route) =>
      (route.request().postData() || '').includes('ReminderService.GetActiveReminderCount')
        ? route.fulfill({ json: { error: 'database is locked' } })
        : route.fallback(),
    );
    try {
      await page.reload();
      await page.locator('[data-stat="reminders"]').waitFor({ timeout: 20_000 });
      await page.locator('[data-stat="network"]').waitFor({ timeout: 20_000 });
      const figures = [];
      for (const key of ['patients', 'medications', 'reminders', 'network']) {
        figures.push((await page.locator(`[data-stat="${key}"]`).textContent()).trim());
      }
      assertEqual(figures, expected, 'figures');
      assertEqual(
        await page.locator('[data-stat="reminders"]').getAttribute('title'),
        'Could not be loaded: database is locked',
        'the reason, on the blank figure',
      );
      await page.locator('.reminder-row').first().waitFor({ timeout: 20_000 });
      assert((await page.locator('.reminder-row').count()) > 0, 'upcoming reminders still listed');
      await page.locator('[data-stat="calls"]').waitFor();
      assertEqual(await page.locator('.notice').count(), 0, 'nothing reported on screen');
      assert(page.consoleLines.some((l) => l.startsWith('Dashboard: reminders could not be loaded:')), 'console line');
      await expectAccessible(page, 'the dashboard with a figure that failed');
      await page.locator('.actions').getByRole('button', { name: 'Reminders' }).click();
      await waitFor(async () => (await hash(page)) === '#/reminders', 'location #/reminders');
    } finally {
      await page.unrouteAll({ behavior: 'wait' });
    }
    await page.getByRole('link', { name: 'Dashboard' }).click();
    await page.locator('[data-stat="patients"]').waitFor({ timeout: 20_000 });
  });

  await test('an import that did not finish is said on the dashboard and finished on request', async () => {
    const home = path.join(tmp, 'home-unfinished');
    let app = await startApp(home, configDir);
    let p = await newPage();
    try {
      await p.goto(app.url);
      await p.getByLabel('Email').fill(DEMO.email);
      await p.getByLabel('Auth Code').fill(DEMO.code);
      await p.getByRole('button', { name: 'Sign In' }).click();
      await p.locator('[data-stat="patients"]').waitFor({ timeout: 30_000 });
      assertEqual(await p.locator('[data-unfinished-import]').count(), 0, 'no notice after a whole import');
      await p.context().close();
      await stopProcess(app);
      // As a kill would leave it: signed in, part of the patients in, the import unfinished.
      const sql =
        'UPDATE store_owner SET import_total = 30000, import_done = 5000; ' +
        'DELETE FROM medications WHERE patient_id > 2; DELETE FROM reminders WHERE patient_id > 2; ' +
        'DELETE FROM patients WHERE id > 2;';
      const r = spawnSync('sqlite3', [path.join(home, '.dosarin', 'dosarin.db'), sql], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
      app = await startApp(home, configDir);
      p = await newPage();
      await p.goto(app.url);
      const notice = p.locator('[data-unfinished-import]');
      await notice.waitFor({ timeout: 30_000 });
      assertEqual(
        (await notice.textContent()).replace(/\s+/g, ' ').trim(),
        'Not every patient was brought in The last sign-in brought in 5,000 of 30,000 patients from the cloud. The rest comes in at the next sign-in, or now. Finish now',
        'the notice',
      );
      await waitFor(async () => (await p.locator('[data-stat="patients"]').textContent()).trim() === '2', 'two patients in');
      await shot(p, 'dashboard-unfinished-import');
      await p.setViewportSize({ width: 1024, height: 700 });
      await shot(p, 'dashboard-unfinished-import-1024');
      await p.setViewportSize({ width: 1280, height: 800 });
      await expectAccessible(p, 'the dashboard with an unfinished import');
      await notice.getByRole('button', { name: 'Finish now' }).click();
      await notice.waitFor({ state: 'detached', timeout: 30_000 });
      assert((await noticeTexts(p, 'success')).some((n) => n.title === 'Import finished'), 'the notice of success');
      await waitFor(
        async () => (await p.locator('[data-stat="patients"]').textContent()).trim() === String(demoPatients.patients.length),
        'every patient in',
      );
    } finally {
      await p.context().close().catch(() => {});
      await stopProcess(app);
    }
  });

    if (measure) await measureLargeStore(newPage, configDir);
  },
};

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

