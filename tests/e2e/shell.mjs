// The frame around the screens: routing, the sidebar, alarm notices and the tone, signing
// out of the page, the cached session and the synchronisation progress store. Continues on
// the sign-in suite's page, then restarts the application.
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
  pauseActiveReminders,
  shot,
  startApp,
  stopProcess,
  test,
  waitFor,
} from './harness.mjs';

export default {
  name: 'shell',
  async run(ctx) {
    const { page, newPage, testPage } = ctx;
    // The demo pharmacy's overdue reminders would fall due at the scheduler's first check,
    // 30 s after start-up, and cover this suite's page with the alarm panel: pause them now.
    await pauseActiveReminders(page);
    try {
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
        // No screen of its own: the fact and a way back, in the frame.
        assertEqual((await page.locator('main h1').textContent()).trim(), 'Page not found', 'not-found page');
        assertEqual(await page.locator('main').getByRole('button', { name: 'Back to the dashboard' }).count(), 1, 'a way back');
        await page.getByRole('link', { name: 'Dashboard' }).click();
        await page.getByRole('button', { name: 'Add Patient' }).click();
        await waitFor(async () => (await hash(page)) === '#/patients?add=true', 'location #/patients?add=true');
        await page.goBack();
        await page.getByRole('button', { name: 'Sync Data' }).click();
        await waitFor(async () => (await hash(page)) === '#/sync', 'location #/sync');
        await page.getByRole('link', { name: 'Dashboard' }).click();
        await page.locator('[data-stat="patients"]').waitFor({ timeout: 20_000 });
      });

      await test('"reminder:alarm" events of two checks give two alarm notices and one tone; dismissing one stops it', async () => {
        const patients = (await bridge(page, 'PatientService.GetPatients')).result ?? [];
        for (const [i, p] of patients.slice(0, 2).entries()) {
          await page.evaluate(
            ([p, i]) =>
              window.__dosarin.emit('reminder:alarm', {
                id: 800 + i,
                title: 'Refill needed: Amoxicillin 500mg',
                patient_id: p.id,
                patient_name: `${p.first_name} ${p.last_name}`,
                medication_name: 'Amoxicillin 500mg',
                reminder_time: '09:30',
                repeat_pattern: 'daily',
                check: 700 + i,
              }),
            [p, i],
          );
        }
        await waitFor(async () => (await page.locator('.notice[data-type="alarm"]').count()) === 2, 'two alarm notices');
        const names = patients.slice(0, 2).map((p) => `Reminder: ${p.first_name} ${p.last_name}`);
        assertEqual((await noticeTexts(page, 'alarm')).map((n) => n.title), names, 'titles');
        for (const notice of await noticeTexts(page, 'alarm')) {
          assertEqual(notice.message, 'Refill needed: Amoxicillin 500mg — 9:30 AM', 'message');
        }
        assertEqual(await page.locator('.notice[data-type="alarm"] .notice-action').first().textContent(), 'Open the alarm', 'action');
        await waitFor(() => page.evaluate(() => window.__audioRecord.contexts[0]?.oscillators.length >= 10), 'the tone');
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
        await expectAccessible(page, 'the dashboard with two alarm notices');
        await shot(page, 'alarm-notices');

        // The open alarm panel's overlay lies over the notices, so their buttons are pressed
        // directly; the panel stays open.
        await page.locator('.notice[data-type="alarm"] .notice-dismiss').first().dispatchEvent('click');
        assertEqual(await page.locator('.notice[data-type="alarm"]').count(), 1, 'alarm notices left');
        const after = await page.evaluate(() => window.__audioRecord.contexts.map((c) => [c.closed, c.ref.state]));
        assertEqual(after, [[false, 'suspended']], 'tone stopped (context kept, suspended)');
        await page.locator('.notice[data-type="alarm"] .notice-dismiss').first().dispatchEvent('click');
        assertEqual(await page.locator('.notice').count(), 0, 'notices left');
        assertEqual(await page.locator('.alarm-card').count(), 1, 'alarm panel still open');
        await page.keyboard.press('Escape');
        await page.keyboard.press('Escape');
        await page.locator('.alarm-card').waitFor({ state: 'detached' });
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
    await stopProcess(ctx.app);
    ctx.app = await startApp(ctx.home, ctx.configDir);
    const app = ctx.app;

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

    await stopProcess(ctx.app);
  },
};
