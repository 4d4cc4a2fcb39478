// The Calls screen on a store with many late refills: the late list paged, the dashboard's
// figure, the Late list exported and read back, a removal with its reason in the history,
// the call sheet as printed (page.pdf() drawn by pdftoppm) and the report. The empty store
// first, on a fresh application.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { DEMO, assert, assertEqual, expectAccessible, screenshotsTo, shot, stopProcess, test, tmp, waitFor } from './harness.mjs';

const LATE_PATIENTS = 130;

function sqlite(home, sql) {
  const r = spawnSync('sqlite3', [path.join(home, '.dosarin', 'dosarin.db'), sql], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return r.stdout;
}

// Late patients whose refill reminders rang 1..30 days ago, one with a name a spreadsheet
// would run, and a month of calls for the report to the four demo patients (ids 1 to 4).
// Times are local (the tests run in UTC). Nothing of it is to be uploaded.
function seed(home) {
  const stamp = (days, time) => `strftime('%Y-%m-%dT', 'now', 'localtime', '-' || (${days}) || ' days') || '${time}Z'`;
  sqlite(
    home,
    `
    WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ${LATE_PATIENTS})
    INSERT INTO patients (first_name, last_name, phone, phone_hash, created_at, synced_at)
      SELECT 'Late' || x, 'Patient', '0244***' || printf('%04d', x), 'late-' || x, '2024-01-01 08:00:00', CURRENT_TIMESTAMP FROM n;
    UPDATE patients SET first_name = '=Kwame, "KK"', last_name = 'Ɔsei' WHERE phone_hash = 'late-1';
    INSERT INTO medications (patient_id, name, created_at, synced_at)
      SELECT id, 'Amlodipine 5mg', '2024-01-01T08:00:00Z', CURRENT_TIMESTAMP FROM patients WHERE phone_hash LIKE 'late-%';
    INSERT INTO reminders (medication_id, patient_id, title, reminder_time, repeat_pattern, is_active, last_triggered, created_at, synced_at)
      SELECT m.id, m.patient_id, 'Refill needed: Amlodipine 5mg', '09:00',
        date('now', 'localtime', '-' || (1 + p.id % 30) || ' days'), 0,
        date('now', 'localtime', '-' || (1 + p.id % 30) || ' days') || 'T09:00:04Z', '2024-01-01T08:00:00Z', CURRENT_TIMESTAMP
      FROM medications m JOIN patients p ON p.id = m.patient_id WHERE p.phone_hash LIKE 'late-%';
    WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400)
    INSERT INTO call_outcomes (patient_id, reminder_id, outcome, note, account_email, created_at)
      SELECT 1 + x % 4, 0,
        CASE (x / 7) % 5 WHEN 0 THEN 'Reached' WHEN 1 THEN 'No answer' WHEN 2 THEN 'Call back later' WHEN 3 THEN 'No answer' ELSE 'Wrong number' END,
        '', '${DEMO.email}', ${stamp('1 + x % 30', "' || printf('%02d', 8 + x % 9) || ':15:00")}
      FROM n;
    INSERT INTO call_outcomes (patient_id, reminder_id, outcome, note, account_email, created_at)
      SELECT id, 0, 'No answer', 'left a message', '${DEMO.email}', ${stamp(1, '08:30:00')}
      FROM patients WHERE phone_hash IN ('late-1', 'late-2');
    `,
  );
}

const rowsOf = (page) => page.locator('table[data-list] tbody tr');
const pageText = async (page) => (await page.locator('[data-field="page"]').textContent()).trim();

export default {
  name: 'calls-screen',
  async run(ctx) {
    await test('the Calls screen on an empty store says so in each list', async () => {
      const s = await ctx.signedIn();
      try {
        const { page } = s;
        await page.getByRole('link', { name: 'Calls' }).click();
        await page.getByRole('tab', { name: 'Late' }).click();
        await page.locator('[data-empty="late"]').waitFor();
        assertEqual(
          (await page.locator('[data-empty="late"]').textContent()).trim(),
          'Nobody is late: every refill that fell due has been followed up.',
          'the empty late list',
        );
        assert(await page.getByRole('button', { name: 'Export CSV' }).isDisabled(), 'nothing to export');
        await shot(page, 'calls-screen-late-empty');
        await page.getByRole('tab', { name: 'History' }).click();
        await page.locator('[data-empty="history"]').waitFor();
        await shot(page, 'calls-screen-history-empty');
        await expectAccessible(page, 'the empty Calls screen');
      } finally {
        await s.close();
      }
    });

    const home = path.join(tmp, 'home-calls-screen');
    let app = await ctx.startApp(home, ctx.configDir);
    let page = await ctx.newPage();
    try {
      await page.goto(app.url);
      await page.getByLabel('Email').fill(DEMO.email);
      await page.getByLabel('Auth Code').fill(DEMO.code);
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.locator('[data-stat="patients"]').waitFor({ timeout: 30_000 });
      await page.context().close();
      await stopProcess(app);
      seed(home);
      app = await ctx.startApp(home, ctx.configDir);
      page = await ctx.newPage();
      await page.goto(app.url);
      await page.locator('[data-stat="late"]').waitFor({ timeout: 30_000 });

      let late = 0;
      await test('the dashboard counts the late refills and opens the late list, oldest first, a page at a time', async () => {
        late = Number(await waitFor(async () => {
          const t = (await page.locator('[data-stat="late"]').textContent()).trim();
          return /^\d+$/.test(t) && t;
        }, 'the late figure'));
        assert(late >= LATE_PATIENTS, `at least the seeded late patients: ${late}`);
        await shot(page, 'calls-screen-dashboard');
        await page.getByRole('link', { name: /Late refills/ }).click();
        await waitFor(async () => (await rowsOf(page).count()) === 50, 'the first page');
        assertEqual(await pageText(page), `1–50 of ${late}`, 'the page label');
        const days = (await page.locator('[data-field="days-late"]').allTextContents()).map((t) => parseInt(t, 10));
        assert(days.every((d, i) => i === 0 || d <= days[i - 1]), `most overdue first: ${days.join(',')}`);
        await page.getByRole('button', { name: 'Next' }).click();
        await waitFor(async () => (await pageText(page)) === `51–100 of ${late}`, 'the second page');
        await page.getByRole('button', { name: 'Previous' }).click();
        await waitFor(async () => (await pageText(page)) === `1–50 of ${late}`, 'back to the first page');
        await page.locator('.main-area').evaluate((e) => e.scrollTo(0, 0));
        await shot(page, 'calls-screen-late');
        await page.setViewportSize({ width: 1024, height: 700 });
        await shot(page, 'calls-screen-late-1024');
        await page.setViewportSize({ width: 1280, height: 800 });
        await expectAccessible(page, 'the late list');
      });

      await test('the late list exports as CSV: escaped, masked, every row', async () => {
        const [download] = await Promise.all([
          page.waitForEvent('download'),
          page.getByRole('button', { name: 'Export CSV' }).click(),
        ]);
        assert(/^late-refills-\d{4}-\d{2}-\d{2}\.csv$/.test(download.suggestedFilename()), download.suggestedFilename());
        const file = path.join(tmp, 'late.csv');
        await download.saveAs(file);
        const text = fs.readFileSync(file, 'utf8');
        assert(text.startsWith('\uFEFFPatient,Phone,Medication,Late since,Days late,Last attempt,Last outcome\r\n'), 'the header');
        const lines = text.slice(1).split('\r\n').filter(Boolean);
        assertEqual(lines.length, late + 1, 'a line per late medication and the header');
        const kwame = lines.find((l) => l.includes('Kwame'));
        assert(kwame.startsWith('"\'=Kwame, ""KK"" Ɔsei",0244***0001,Amlodipine 5mg,'), `the escaped row: ${kwame}`);
        assert(kwame.endsWith(',No answer'), `its last outcome: ${kwame}`);
        assert(!/\d{7,}/.test(text), 'no full number');
      });

      await test('"Remove from list" needs a reason, and "Other" a note; the removal is in the history', async () => {
        const first = rowsOf(page).first();
        const name = (await first.locator('a').textContent()).trim();
        await first.getByRole('button', { name: /Remove from list/ }).click();
        const dialog = page.getByRole('dialog', { name: 'Remove from list' });
        const submit = dialog.getByRole('button', { name: 'Remove from list' });
        assert(await submit.isDisabled(), 'no reason yet');
        await dialog.getByLabel('Other', { exact: true }).check();
        assert(await submit.isDisabled(), 'Other without a note');
        await dialog.getByLabel(/Note/).fill('Asked us not to call again');
        await shot(page, 'calls-screen-remove');
        await submit.click();
        await dialog.waitFor({ state: 'detached' });
        await waitFor(async () => (await pageText(page)) === `1–50 of ${late - 1}`, 'one fewer late');
        assert(!(await rowsOf(page).allTextContents()).some((t) => t.includes(name)), 'the patient left the list');

        await page.getByRole('tab', { name: 'History' }).click();
        const top = page.locator('table[data-list="history"] tbody tr').first();
        await top.waitFor();
        const text = (await top.textContent()).replace(/\s+/g, ' ');
        assert(text.includes(name) && text.includes('Removed from list') && text.includes('Other') && text.includes('Asked us not to call again'), text);
        await page.getByLabel('Outcome').selectOption('Wrong number');
        await page.getByRole('button', { name: 'Apply' }).click();
        await waitFor(async () => {
          const outcomes = await page.locator('table[data-list="history"] tbody .status').allTextContents();
          return outcomes.length > 0 && outcomes.every((o) => o === 'Wrong number');
        }, 'only wrong numbers');
        await shot(page, 'calls-screen-history');
        await expectAccessible(page, 'the history');
      });

      await test('the late list prints as a call sheet with a blank notes column', async () => {
        await page.getByRole('tab', { name: 'Late' }).click();
        await rowsOf(page).first().waitFor();
        // The print dialog itself is the browser's; the sheet is what it prints.
        await page.evaluate(() => {
          window.print = () => {};
        });
        await page.getByRole('button', { name: 'Print call sheet' }).click();
        await page.locator('.call-sheet').waitFor({ state: 'attached' });
        const sheetRows = await page.locator('.call-sheet tbody tr').count();
        assertEqual(sheetRows, late - 1, 'every late medication on the sheet');
        const pdf = path.join(tmp, 'call-sheet.pdf');
        await page.pdf({ path: pdf, format: 'A4', printBackground: true });
        const out = screenshotsTo();
        if (out) {
          const drawn = spawnSync('pdftoppm', ['-png', '-r', '80', '-f', '1', '-l', '1', pdf, path.join(out, 'calls-screen-print-sheet')]);
          assertEqual(drawn.status, 0, 'pdftoppm');
        }
        await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
        await page.locator('.call-sheet').waitFor({ state: 'detached' });
      });

      await test('the report: calls per day, the reached rate per week and "came back", with their numbers', async () => {
        await page.getByRole('tab', { name: 'Report' }).click();
        await page.locator('[data-field="summary"]').waitFor();
        const summary = (await page.locator('[data-field="summary"]').textContent()).replace(/\s+/g, ' ').trim();
        assert(/^\d+ calls, \d+ reached \(\d+%\); 1 removed from the late list\.$/.test(summary), summary);
        assert((await page.locator('table[data-table="days"] tbody tr').count()) > 20, 'a row per day with calls');
        assert((await page.locator('table[data-table="weeks"] tbody tr').count()) >= 4, 'a row per week');
        assert(/^\d+ of \d+$/.test((await page.locator('.ratio').textContent()).trim()), 'came back spelt out');
        // Both charts are drawn (by the charting library, within the page's policy).
        assertEqual(await page.locator('.chart[role="img"] svg').count(), 2, 'two charts');
        assert((await page.locator('.chart .ct-bar').count()) > 20, 'a bar per day and outcome');
        assertEqual(await page.locator('.chart .ct-line').count(), 1, 'the reached-rate line');
        await shot(page, 'calls-screen-report');
        await page.setViewportSize({ width: 1024, height: 700 });
        await shot(page, 'calls-screen-report-1024');
        await page.setViewportSize({ width: 1280, height: 800 });
        await expectAccessible(page, 'the report');
        const pdf = path.join(tmp, 'report.pdf');
        await page.evaluate(() => {
          window.print = () => {};
        });
        await page.getByRole('button', { name: 'Print report' }).click();
        await page.pdf({ path: pdf, format: 'A4', printBackground: true });
        const out = screenshotsTo();
        if (out) spawnSync('pdftoppm', ['-png', '-r', '80', '-f', '1', '-l', '2', pdf, path.join(out, 'calls-screen-print-report')]);
      });
    } finally {
      await page.context().close().catch(() => {});
      await stopProcess(app);
    }
  },
};
