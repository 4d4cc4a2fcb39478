// Following a call through: an alarm, the number revealed, "No answer" with a time to ring
// again, the call on the dashboard's list, the second alarm at that time, "Reached" from the
// panel without revealing, and the patient's contact history. Then, on a fresh application,
// the wait after too many wrong security codes, in the reveal dialog and in the alarm panel.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, assertEqual, bridge, expectAccessible, noticeTexts, shot, test, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const securityCode = JSON.parse(fs.readFileSync(path.join(here, '../../cloud/demo-accounts.json'), 'utf8')).accounts[0].security_code;

const LOCKED = /^Too many wrong codes\. Try again in \d+ seconds\.$/;
const TITLE = 'Follow-up: call-through check';

const panel = (page) => page.locator('.alarm-card');
const field = async (page, name) => (await page.locator(`.alarm-card [data-field="${name}"]`).textContent()).trim();
const focusedLabel = (page) => page.evaluate(() => document.activeElement?.closest('label')?.textContent.trim() ?? document.activeElement?.id);
const callRow = (page, id) => page.locator(`.call-item[data-reminder-id="${id}"] .call-row`);
const rowText = async (locator) => (await locator.textContent()).replace(/\s+/g, ' ').trim();
const historyTitles = (page) => page.locator('.history-title').allTextContents();

async function dismissNotices(page) {
  const buttons = page.getByRole('button', { name: 'Dismiss notice' });
  for (let tries = 0; tries < 20 && (await buttons.count()) > 0; tries++) await buttons.first().click({ timeout: 2000 }).catch(() => {});
}

// The next whole minute at least 20 s away, as "HH:MM" and as the moment it stands for; null
// when that is no longer today.
function nextMinute() {
  const at = new Date(Date.now() + 20_000);
  at.setSeconds(0, 0);
  at.setMinutes(at.getMinutes() + 1);
  if (at.getDate() !== new Date().getDate()) return null;
  const p = (n) => String(n).padStart(2, '0');
  return { text: `${p(at.getHours())}:${p(at.getMinutes())}`, at };
}

// Every demo reminder off, and one daily reminder at midnight on: the scheduler's next check
// raises that one alone.
async function oneReminderDue(page, patient) {
  for (const r of (await bridge(page, 'ReminderService.GetReminders')).result ?? []) {
    if (r.is_active) await bridge(page, 'ReminderService.ToggleReminder', r.id);
  }
  const saved = await bridge(page, 'ReminderService.SaveReminder', {
    patient_id: patient.id,
    title: TITLE,
    reminder_time: '00:00',
    repeat_pattern: 'daily',
    is_active: true,
  });
  assert(saved.result?.id, `SaveReminder: ${JSON.stringify(saved)}`);
  await dismissNotices(page);
  return saved.result;
}

// The refusals of wrong codes in a row: from the third, the tries left before the wait.
const REFUSALS = [
  'Security code is incorrect.',
  'Security code is incorrect.',
  'Security code is incorrect. 2 tries left before a wait of 60 seconds.',
  'Security code is incorrect. 1 try left before a wait of 60 seconds.',
];

async function wrongCodesUntilLocked(submit, errorText) {
  for (let attempt = 1; attempt <= 6; attempt++) {
    await submit('0000');
    const text = await errorText();
    if (LOCKED.test(text)) return attempt;
    assertEqual(text, REFUSALS[attempt - 1], `refusal ${attempt}`);
  }
  throw new Error('six wrong codes and no wait');
}

export default {
  name: 'calls',
  async run(ctx) {
    const s = await ctx.signedIn();
    const { page } = s;
    let reminder;
    let patient;
    let name;
    try {
      patient = ((await bridge(page, 'PatientService.GetPatients')).result ?? [])[0];
      name = `${patient.first_name} ${patient.last_name}`;
      reminder = await oneReminderDue(page, patient);

      await test('alarm, number, "No answer" with a time to ring again, by keyboard', async () => {
        // The scheduler's first check comes 30 s after start-up.
        await panel(page).waitFor({ timeout: 75_000 });
        assertEqual(await field(page, 'patient'), name, 'the alarm for the reminder set up');
        await expectAccessible(page, 'the alarm panel with "Record Outcome"');
        await panel(page).getByRole('button', { name: 'Contact Patient' }).click();
        await page.getByLabel('Security Code').fill(securityCode);
        await page.keyboard.press('Enter');
        await page.locator('.phone-number').waitFor();
        // Focus goes to the outcomes; the arrows pick one, Tab goes on to when to ring again.
        await waitFor(async () => (await focusedLabel(page)) === 'Reached', 'focus on the first outcome');
        await expectAccessible(page, 'the outcome picker under the number');
        await shot(page, 'calls-alarm-number-outcome');
        await page.keyboard.press('ArrowRight');
        assertEqual(await focusedLabel(page), 'No answer', 'arrow to "No answer"');
        await page.keyboard.press('Tab');
        assertEqual(await focusedLabel(page), 'In 30 minutes', 'ring-again offered, in 30 minutes first');
        await page.keyboard.press('ArrowRight');
        await page.keyboard.press('ArrowRight');
        assertEqual(await focusedLabel(page), 'At a time\u2026', 'at a time');
        const recall = nextMinute();
        assert(recall, 'too close to midnight for a recall today');
        await page.keyboard.press('Tab');
        assertEqual(await page.evaluate(() => document.activeElement?.id), 'alarm-call-recall-time', 'the time beside it');
        await page.locator('#alarm-call-recall-time').fill(recall.text);
        // Tab walks the time's own hour and minute parts first; the note comes after them.
        await page.locator('#alarm-call-note').focus();
        await page.keyboard.type('Left a voicemail');
        await expectAccessible(page, 'the ring-again choice');
        await shot(page, 'calls-alarm-recall');
        await page.keyboard.press('Enter');
        await panel(page).waitFor({ state: 'detached' });
        const notice = await waitFor(async () => (await noticeTexts(page, 'success')).find((n) => n.title === 'Call recorded'), 'the notice');
        assert(notice.message.startsWith(`${name}: No answer \u2014 rings again Today, `), `notice: ${notice.message}`);
        reminder.recallAt = recall.at;
        await dismissNotices(page);
      });

      await test('the call waits on the dashboard with its outcome, and opens the patient with the history', async () => {
        const row = callRow(page, reminder.id);
        await row.waitFor();
        const listed = (await bridge(page, 'CallService.GetTodaysCalls')).result ?? [];
        assertEqual(await page.locator('[data-stat="calls"]').textContent(), String(listed.length), 'the count');
        assertEqual(await page.locator('.call-row').count(), Math.min(listed.length, 50), 'one row per call');
        const text = await rowText(row);
        assert(text.startsWith(`12:00 AM ${name} ${TITLE}`), `row: ${text}`);
        assert(/No answer · again \d{1,2}:\d{2} (AM|PM)$/.test(text), `row status: ${text}`);
        await expectAccessible(page, "the dashboard with today's calls");
        await shot(page, 'calls-dashboard');

        await row.focus();
        await page.keyboard.press('Enter');
        await page.getByRole('heading', { name, level: 1 }).waitFor();
        await page.locator('.history-row').first().waitFor();
        assertEqual((await historyTitles(page)).slice(0, 2), ['No answer', 'Phone revealed \u2014 alarm panel'], 'newest first');
        const first = await rowText(page.locator('.history-row').first());
        assert(/^Today, \d{1,2}:\d{2} (AM|PM) No answer Left a voicemail · Rings again Today, .* demo@pharmacy\.test$/.test(first), `row: ${first}`);
        await expectAccessible(page, 'the contact history');
        await shot(page, 'calls-history');
      });

      await test('the reminder rings again at the time chosen, not before; "Reached" from the panel clears it', async () => {
        await panel(page).waitFor({ timeout: 150_000 });
        assert(Date.now() >= reminder.recallAt.getTime(), `rang before ${reminder.recallAt.toTimeString()}`);
        assertEqual(await field(page, 'patient'), name, 'the same patient');
        await panel(page).getByRole('button', { name: 'Record Outcome' }).click();
        await waitFor(async () => (await focusedLabel(page)) === 'Reached', 'focus on the first outcome');
        assertEqual(await page.locator('.phone-number').count(), 0, 'nothing revealed');
        await expectAccessible(page, 'the outcome picker without a reveal');
        await shot(page, 'calls-alarm-outcome');
        await page.keyboard.press('Space');
        await panel(page).getByRole('button', { name: 'Save Outcome' }).click();
        await panel(page).waitFor({ state: 'detached' });
        // The history on screen follows.
        await waitFor(async () => (await historyTitles(page))[0] === 'Reached', 'the history to show "Reached"');
        await dismissNotices(page);
        await page.getByRole('link', { name: 'Dashboard' }).click();
        await page.locator('[data-stat="calls"]').waitFor();
        await page.waitForTimeout(500);
        assertEqual(await callRow(page, reminder.id).count(), 0, 'no longer among the calls to make');
      });

      await test('the detail screen records a call of its own and refuses a ring-again without a time', async () => {
        await page.evaluate((id) => (window.location.hash = `#/patients/${id}`), patient.id);
        await page.getByRole('heading', { name, level: 1 }).waitFor();
        await page.getByRole('button', { name: 'Record Call' }).click();
        const dialog = page.getByRole('dialog', { name: 'Record Call' });
        await dialog.getByLabel('Call back later').check();
        assertEqual(await dialog.getByText('Ring again').count(), 0, 'no ring-again without a reminder');
        await dialog.getByLabel('For reminder').selectOption({ label: `${TITLE} (12:00 AM)` });
        await dialog.getByLabel('At a time\u2026').check();
        await dialog.getByLabel('Ring again at').fill('');
        assert(await dialog.getByRole('button', { name: 'Save Outcome' }).isDisabled(), 'no save without a time');
        await expectAccessible(page, 'the record-call dialog');
        await shot(page, 'calls-detail-dialog');
        await dialog.getByLabel('Not again today').check();
        await dialog.getByLabel('Note (optional)').fill('Asked to call tomorrow');
        await dialog.getByRole('button', { name: 'Save Outcome' }).click();
        await dialog.waitFor({ state: 'detached' });
        await waitFor(async () => (await historyTitles(page))[0] === 'Call back later', 'the new row on top');
        await dismissNotices(page);
      });
    } finally {
      await s.close();
    }

    // The wait after wrong codes outlives the application, so it gets one of its own.
    const fresh = await ctx.signedIn({ width: 1024, height: 700 });
    try {
      const p = fresh.page;
      await test('after five wrong codes the reveal dialog and the alarm panel say how long to wait', async () => {
        const first = ((await bridge(p, 'PatientService.GetPatients')).result ?? [])[0];
        await p.evaluate((id) => (window.location.hash = `#/patients/${id}`), first.id);
        await p.getByRole('button', { name: 'Reveal' }).click();
        const dialog = p.getByRole('dialog', { name: 'Reveal Phone Number' });
        const code = dialog.getByLabel('Security Code');
        const inline = () => dialog.locator('#reveal-code-error').textContent();
        const attempts = await wrongCodesUntilLocked(
          async (c) => {
            await code.fill(''); // typing clears the last refusal
            await dialog.locator('#reveal-code-error').waitFor({ state: 'detached' });
            await code.fill(c);
            await code.press('Enter');
            await dialog.locator('#reveal-code-error').waitFor();
          },
          async () => (await inline()).trim(),
        );
        assertEqual(attempts, 5, 'the fifth wrong code is answered with the wait');
        await code.fill('');
        await dialog.locator('#reveal-code-error').waitFor({ state: 'detached' });
        await code.fill(securityCode);
        await code.press('Enter');
        await dialog.locator('#reveal-code-error').waitFor();
        assert(LOCKED.test((await inline()).trim()), 'the right code waits as well');
        assert((await noticeTexts(p, 'error')).some((n) => n.title === 'Reveal refused' && LOCKED.test(n.message)), 'the notice says it too');
        assertEqual(await code.getAttribute('aria-describedby'), 'reveal-code-error', 'the text tied to the input');
        await dismissNotices(p);
        await expectAccessible(p, 'the reveal dialog with the wait');
        await shot(p, 'calls-reveal-locked-1024');
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        await p.locator('.history-row').first().waitFor();
        assertEqual((await historyTitles(p))[0], 'Reveal refused \u2014 patient detail', 'refusals are in the history');

        // "Call now" on the dashboard opens the panel for a call of the day.
        const due = await oneReminderDue(p, first);
        // The page cannot take it off the scheduler: let the next check raise it, and close it.
        await panel(p).waitFor({ timeout: 75_000 });
        await p.keyboard.press('Escape');
        await panel(p).waitFor({ state: 'detached' });
        await dismissNotices(p);
        await p.getByRole('link', { name: 'Dashboard' }).click();
        const row = p.locator(`.call-item[data-reminder-id="${due.id}"]`);
        await row.waitFor();
        await row.getByRole('button', { name: /^Call now/ }).click();
        await panel(p).waitFor();
        assertEqual(await field(p, 'patient'), `${first.first_name} ${first.last_name}`, 'the call\'s patient');
        assertEqual(await field(p, 'title'), TITLE, 'the call\'s reminder');
        await panel(p).getByRole('button', { name: 'Contact Patient' }).click();
        await p.getByLabel('Security Code').fill(securityCode);
        await p.getByLabel('Security Code').press('Enter');
        await waitFor(async () => LOCKED.test(((await p.locator('#alarm-security-code-error').textContent()) ?? '').trim()), 'the wait in the panel');
        assertEqual(await noticeTexts(p, 'error'), [], 'said once, under the field');
        await expectAccessible(p, 'the alarm panel with the wait');
        await shot(p, 'calls-alarm-locked-1024');
        await p.keyboard.press('Escape');
      });
    } finally {
      await fresh.close();
    }
  },
};
