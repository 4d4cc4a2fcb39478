// The reminders screen and the alarm panel: alarms raised by the back-end's scheduler and by
// "Test Alarm", the advice, the security-code reveal, alarms waiting one behind another, the
// keyboard, and adding, pausing, resuming and deleting a reminder. Runs on a fresh
// application of its own, served with the test build of the page so the shown alarm can be
// read from the page's store.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { assert, assertEqual, bridge, expectAccessible, noticeTexts, pauseActiveReminders, shot, test, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const demoAccount = JSON.parse(fs.readFileSync(path.join(here, '../../cloud/demo-accounts.json'), 'utf8')).accounts[0];

const INSTRUCTIONS = {
  Refill: "This patient's medication is running low. Contact them to arrange a refill.",
  'Follow-up': 'This patient needs a follow-up check. Contact them to schedule a visit.',
  Reminder: 'A reminder set for this patient is due. Contact them about it.',
};
// The advice for the titles of the demo pharmacy's reminders.
const ADVICE = [
  [/^Follow-up: /, 'Follow-up'],
  [/^Drug ending soon: /, 'Refill'],
  [/^Refill needed: /, 'Refill'],
  [/^Blood pressure check$/, 'Reminder'], // a weekday pattern, neither word
  [/^Evening dose: /, 'Reminder'], // daily, neither word
];

const panel = (page) => page.locator('.alarm-card');
const field = (page, name) => page.locator(`.alarm-card [data-field="${name}"]`).textContent();
const shownAlarm = (page) => page.evaluate(() => window.__dosarinTest.alarm());
const tonePlaying = (page) => page.evaluate(() => window.__dosarinTest.alarmTonePlaying());
const countText = async (page) => {
  const c = page.locator('.alarm-count');
  return (await c.count()) === 0 ? '' : (await c.textContent()).trim();
};
const focusInPanel = (page) => page.evaluate(() => Boolean(document.activeElement?.closest('.alarm-card')));
const alarmNoticeCount = (page) => page.locator('.notice[data-type="alarm"]').count();

// Every table of the store as text, to tell whether anything was written.
function storeDump(home) {
  return execFileSync('sqlite3', [path.join(home, '.dosarin', 'dosarin.db'), '.dump'], { encoding: 'utf8' });
}

// Closes the shown alarm in one of the four ways.
async function closeBy(page, how) {
  if (how === 'cross') await page.locator('.alarm-close').click();
  else if (how === 'Dismiss') await panel(page).getByRole('button', { name: 'Dismiss' }).click();
  else if (how === 'overlay') await page.mouse.click(8, 8);
  else await page.keyboard.press('Escape');
}

// "Test Alarm" by the screen's button, or through the bridge (keeps the focus where it is).
async function testAlarm(page, viaBridge = false) {
  const before = await alarmNoticeCount(page);
  if (viaBridge) await bridge(page, 'NotificationService.TestAlarm');
  else await page.getByRole('button', { name: 'Test Alarm' }).click();
  await waitFor(async () => (await alarmNoticeCount(page)) === before + 1, 'the test alarm');
  await panel(page).waitFor();
}

// An alarm for a stored reminder, delivered to the page as the scheduler's check `check`
// would deliver it.
async function raise(page, r, check) {
  await page.evaluate(
    ([r, check]) =>
      window.__dosarin.emit('reminder:alarm', {
        id: r.id,
        title: r.title,
        patient_id: r.patient_id,
        patient_name: r.patient_name,
        medication_name: r.medication_name ?? '',
        reminder_time: r.reminder_time,
        repeat_pattern: r.repeat_pattern,
        check,
      }),
    [r, check],
  );
  await panel(page).waitFor();
}

async function dismissAllNotices(page) {
  // Notices other than alarms remove themselves after 4 s, so the one about to be clicked may
  // go first: then the loop looks again instead of waiting for it.
  for (let tries = 0; tries < 20 && (await page.locator('.notice-dismiss').count()) > 0; tries++) {
    await page
      .locator('.notice-dismiss')
      .first()
      .click({ timeout: 2000 })
      .catch(() => {});
  }
}

export default {
  name: 'reminders',
  async run(ctx) {
    const s = await ctx.signedIn();
    const { page } = s;
    try {
      // Which demo reminders fall due at the scheduler's first check depends on the day, so
      // they are paused and three daily reminders set at midnight take their place: the next
      // check raises all three together, whatever the day.
      await pauseActiveReminders(page);
      const patients = (await bridge(page, 'PatientService.GetPatients')).result ?? [];
      const titles = ['Refill needed: Metformin 500mg', 'Follow-up: Lisinopril 10mg', 'Drug ending soon: Amoxicillin 500mg'];
      for (const [i, title] of titles.entries()) {
        const saved = await bridge(page, 'ReminderService.SaveReminder', {
          patient_id: patients[i % patients.length].id,
          title,
          reminder_time: '00:00',
          repeat_pattern: 'daily',
          is_active: true,
        });
        assert(!('error' in saved), `SaveReminder: ${JSON.stringify(saved)}`);
      }
      // The test build's script and style in place of the embedded ones.
      await page.route(/\/assets\/index\.(js|css)$/, (route) => {
        const file = route.request().url().endsWith('.js') ? 'index.js' : 'index.css';
        route.fulfill({ path: path.join(ctx.testPage, 'assets', file) });
      });
      await page.reload();
      await page.locator('[data-stat="patients"]').waitFor({ timeout: 20_000 });
      const dueBefore = ((await bridge(page, 'ReminderService.GetReminders')).result ?? []).filter((r) => r.is_active);

      await test('the scheduler\'s alarms of one check: one notice, the oldest shown, the others behind it, each with its advice', async () => {
        // The first check comes 30 s after start-up (the second 30 s later, should the
        // reminders above have missed the first).
        await panel(page).waitFor({ timeout: 75_000 });
        await page.waitForTimeout(500); // the rest of the check's alarms
        const n = Number(((await countText(page)) || '1 of 1').split(' of ')[1]);
        assert(n >= 2, `several alarms expected at one check, got ${n}`);
        assert(n <= dueBefore.length, `${n} alarms for ${dueBefore.length} active reminders`);
        assertEqual(await noticeTexts(page, 'alarm').then((l) => l.map((x) => x.title)), [`${n} calls are due`], 'one notice for the check');
        await expectAccessible(page, 'the alarm panel, "info" view');
        await shot(page, 'alarm-panel-queue');

        const ways = ['cross', 'Dismiss', 'overlay', 'Escape'];
        const seen = new Set();
        for (let left = n; left > 0; left--) {
          assertEqual(await countText(page), left > 1 ? `1 of ${left}` : '', 'waiting count');
          const alarm = await shownAlarm(page);
          seen.add(`${alarm.id}-${alarm.patient_id}`);
          const advice = ADVICE.find(([re]) => re.test(alarm.title));
          assert(advice, `no advice known for "${alarm.title}"`);
          assertEqual((await field(page, 'action')).trim(), advice[1], `advice for "${alarm.title}"`);
          const instruction = (await page.locator('.alarm-instruction').textContent()).trim();
          assertEqual(instruction, INSTRUCTIONS[advice[1]], 'instruction');
          assertEqual((await field(page, 'title')).trim(), alarm.title, 'the reminder\'s title');
          const medication = page.locator('.alarm-card [data-field="medication"]');
          assertEqual(await medication.count(), alarm.medication_name ? 1 : 0, 'the medication row only with a medication');
          if (alarm.medication_name) assertEqual((await medication.textContent()).trim(), alarm.medication_name, 'medication');
          assertEqual((await field(page, 'patient')).trim(), alarm.patient_name, 'patient');
          assertEqual(await tonePlaying(page), true, 'tone while alarms wait');
          await closeBy(page, ways[left % ways.length]);
          if (left > 1) {
            await waitFor(async () => (await countText(page)) === (left > 2 ? `1 of ${left - 1}` : ''), 'the next alarm');
            assert(await focusInPanel(page), 'focus stays in the panel');
          }
        }
        await panel(page).waitFor({ state: 'detached' });
        assertEqual(seen.size, n, 'every alarm was shown once');
        assertEqual(await tonePlaying(page), false, 'tone after the last close');
        assertEqual(await alarmNoticeCount(page), 0, 'the notice went with its last alarm');
      });

      await page.getByRole('link', { name: 'Reminders' }).click();
      await page.getByRole('heading', { name: 'Reminders' }).waitFor();
      await page.locator('.reminder-card').first().waitFor();

      await test('"Test Alarm" says "Test", offers no reveal and no outcome, and writes nothing anywhere', async () => {
        // Nothing else may write meanwhile: whatever could fall due is paused first.
        await pauseActiveReminders(page);
        const before = storeDump(s.home);
        await testAlarm(page);
        assertEqual(await page.locator('.alarm-card h2').textContent(), 'Test Alarm', 'heading');
        const buttons = (await panel(page).getByRole('button').allTextContents()).map((t) => t.trim());
        assertEqual(buttons, ['×', 'Dismiss'], 'only closing is offered');
        assertEqual(await noticeTexts(page, 'alarm').then((l) => l.map((n) => n.title)), ['Test alarm'], 'its notice');
        await expectAccessible(page, 'the test alarm');
        await shot(page, 'alarm-panel-test');
        await panel(page).getByRole('button', { name: 'Dismiss' }).click();
        await panel(page).waitFor({ state: 'detached' });
        assertEqual(await alarmNoticeCount(page), 0, 'the notice went with it');
        assertEqual(await tonePlaying(page), false, 'tone stopped');
        assertEqual(storeDump(s.home), before, 'every table as it was');
      });

      await test('a reveal answer that comes after the panel has moved on is not shown', async () => {
        const [r1, r2] = ((await bridge(page, 'ReminderService.GetReminders')).result ?? []).filter((r) => r.patient_id > 0);
        await page.route('**/bridge/call', async (route) => {
          if ((route.request().postData() || '').includes('PatientService.RevealPhone')) await new Promise((r) => setTimeout(r, 1200));
          return route.fallback();
        });
        try {
          await raise(page, r1, 901);
          await panel(page).getByRole('button', { name: 'Contact Patient' }).click();
          await page.getByLabel('Security Code').fill(demoAccount.security_code);
          await page.getByLabel('Security Code').press('Enter');
          await page.getByRole('button', { name: 'Verifying...' }).waitFor();
          await page.keyboard.press('Escape');
          await raise(page, r2, 902);
          await page.waitForTimeout(1800);
          assertEqual(await page.locator('.phone-number').count(), 0, 'no number shown');
          assertEqual(await panel(page).getByRole('button', { name: 'Contact Patient' }).count(), 1, 'still the "info" view');
        } finally {
          await page.unroute('**/bridge/call');
        }
        await page.keyboard.press('Escape');
        await panel(page).waitFor({ state: 'detached' });
      });

      await test('dismissing the alarm notice first stops the tone and keeps the panel (keyboard)', async () => {
        await testAlarm(page);
        assert(await focusInPanel(page), 'focus in the panel');
        // The notices lie under the overlay; from the panel they are one Shift+Tab away.
        await page.keyboard.press('Shift+Tab');
        assert(await page.evaluate(() => document.activeElement?.classList.contains('notice-dismiss')), 'focus on the notice');
        await page.keyboard.press('Enter');
        assertEqual(await alarmNoticeCount(page), 0, 'notice removed');
        assertEqual(await tonePlaying(page), false, 'tone stopped');
        assertEqual(await panel(page).count(), 1, 'panel still open');
        await page.keyboard.press('Escape');
        await panel(page).waitFor({ state: 'detached' });
        assertEqual(await alarmNoticeCount(page), 0, 'nothing changes further');
      });

      await test('at 1024x700 the notices take a band of their own: three alarm notices, "and N more", "Clear all"', async () => {
        await page.setViewportSize({ width: 1024, height: 700 });
        try {
          const list = ((await bridge(page, 'ReminderService.GetReminders')).result ?? []).filter((r) => r.patient_id > 0);
          for (let i = 0; i < 5; i++) await raise(page, list[i], 950 + i);
          await waitFor(async () => (await countText(page)) === '1 of 5', 'five alarms');
          // Each notice follows its panel's frame.
          await waitFor(async () => (await page.locator('.notice-more').textContent()).trim() === 'and 2 more', 'the rest counted');
          assertEqual(await alarmNoticeCount(page), 3, 'three alarm notices shown');
          await shot(page, 'alarm-notices-1024');
          await page.keyboard.press('Escape');
          await waitFor(async () => (await countText(page)) === '1 of 4', 'one closed');
          await page.keyboard.press('Escape');
          await page.keyboard.press('Escape');
          await waitFor(async () => (await alarmNoticeCount(page)) === 2, 'notices go with their alarms');
          assertEqual(await page.locator('.notice-more').count(), 0, 'none left over');
          // "Clear all" lies under the panel's overlay: pressed directly.
          await page.locator('.notice-clear').dispatchEvent('click');
          assertEqual(await page.locator('.notice').count(), 0, 'all notices gone');
          assertEqual(await tonePlaying(page), false, 'and the tone');
          await page.keyboard.press('Escape');
          await page.keyboard.press('Escape');
          await panel(page).waitFor({ state: 'detached' });
          await page.locator('.reminder-card').first().waitFor();
          // With no alarm open the band takes its own room: three failures' notices, and
          // nothing of the screen under them.
          await page.route('**/bridge/call', (route) =>
            (route.request().postData() || '').includes('ReminderService.ToggleReminder') ? route.fulfill({ json: { error: 'boom' } }) : route.fallback(),
          );
          for (let i = 0; i < 3; i++) await page.locator('.card-toggle').nth(i).click();
          await waitFor(async () => (await page.locator('.notice').count()) === 3, 'three notices');
          await page.unroute('**/bridge/call');
          // Nothing of the screen lies under the band: the page ends where the band begins, and
          // no button or link is seen (within its scrolling area) under it.
          const overlaps = await page.evaluate(() => {
            const band = document.querySelector('.notice-band').getBoundingClientRect();
            const pageBottom = document.querySelector('.app-page').getBoundingClientRect().bottom;
            const area = document.querySelector('.main-area').getBoundingClientRect();
            const seen = [...document.querySelectorAll('.app-page button, .app-page a')]
              .map((b) => [b.textContent.trim() || b.getAttribute('aria-label') || b.title, b.getBoundingClientRect()])
              .map(([t, r]) => [t, { top: Math.max(r.top, area.top), bottom: Math.min(r.bottom, area.bottom), left: r.left, right: r.right }])
              .filter(([, r]) => r.bottom > r.top && r.bottom > band.top && r.top < band.bottom && r.right > band.left && r.left < band.right)
              .map(([t]) => t);
            return pageBottom > band.top + 0.5 ? ['the page itself', ...seen] : seen;
          });
          assertEqual(overlaps, [], 'buttons under the notices');
          await expectAccessible(page, 'the reminders screen at 1024x700 with notices');
          await shot(page, 'notices-1024');
        } finally {
          for (let i = 0; i < 10 && (await panel(page).count()) > 0; i++) await page.keyboard.press('Escape');
          await dismissAllNotices(page);
          await page.setViewportSize({ width: 1280, height: 800 });
        }
      });

      await test('Escape closes the alarm only, and focus goes back where it was', async () => {
        await dismissAllNotices(page); // they lie over the header's buttons
        await page.getByRole('button', { name: 'Add Reminder' }).first().click();
        await page.getByLabel('Title').fill('Kept');
        await testAlarm(page, true);
        assert(await focusInPanel(page), 'focus moved into the panel');
        await page.keyboard.press('Tab');
        assert(await focusInPanel(page), 'Tab stays in the panel');
        await page.keyboard.press('Escape');
        await panel(page).waitFor({ state: 'detached' });
        assertEqual(await page.getByRole('dialog', { name: 'Add Reminder' }).count(), 1, 'the add dialog stays');
        assertEqual(await page.evaluate(() => document.activeElement?.id), 'reminder-title', 'focus back on the title');
        await page.getByRole('button', { name: 'Cancel' }).click();
        await dismissAllNotices(page);
      });

      await test('add a reminder for a patient\'s medication, then pause, resume and delete it', async () => {
        const list = (await bridge(page, 'ReminderService.GetReminders')).result ?? [];
        assertEqual(await page.locator('.reminder-card').count(), list.length, 'cards');
        const titles = await page.locator('.reminder-card .card-title').allTextContents();
        assertEqual(titles, list.map((r) => r.title), 'cards in the order received');
        await expectAccessible(page, 'the reminders screen');
        await shot(page, 'reminders');

        await page.getByRole('button', { name: 'Add Reminder' }).first().click();
        const dialog = page.getByRole('dialog', { name: 'Add Reminder' });
        assertEqual(await page.getByLabel('Title').inputValue(), 'Kept', '"Cancel" kept the title');
        await page.getByLabel('Title').fill('');
        const medication = page.getByLabel('Medication');
        assert(await medication.isDisabled(), 'medication disabled before a patient');
        assertEqual((await medication.locator('option').first().textContent()).trim(), 'Select patient first', 'first entry');
        await expectAccessible(page, 'the add dialog');
        await shot(page, 'reminders-add');

        await dialog.getByRole('button', { name: 'Save' }).click();
        assertEqual(await noticeTexts(page, 'error'), [{ title: 'Missing fields', message: 'All fields are required' }], 'notice');

        await page.getByLabel('Patient').selectOption({ label: 'Margaret Okafor' });
        await waitFor(async () => (await medication.locator('option').count()) === 3, "Margaret's medications");
        // Newest first; the two were registered in the same second, so either may lead.
        const entries = (await medication.locator('option').allTextContents()).map((t) => t.trim());
        assertEqual(entries[0], 'Select medication...', 'first medication entry');
        assertEqual(
          entries.slice(1).sort(),
          ['AMOXICILLIN 500MG CAP \u2014 1 capsule', 'PARACETAMOL 500MG TAB \u2014 2 tablets'],
          'medication entries',
        );
        await medication.selectOption({ label: 'AMOXICILLIN 500MG CAP \u2014 1 capsule' });
        await page.getByLabel('Patient').selectOption({ label: 'David Hernandez' });
        await waitFor(async () => (await medication.locator('option').allTextContents()).some((t) => t.includes('METFORMIN')), "David's medications");
        assertEqual(await medication.inputValue(), '0', 'medication choice reset');
        await dismissAllNotices(page);
        await dialog.getByRole('button', { name: 'Save' }).click();
        assertEqual(await noticeTexts(page, 'error'), [{ title: 'Missing fields', message: 'All fields are required' }], 'no medication');

        await page.getByLabel('Patient').selectOption({ label: 'Margaret Okafor' });
        await waitFor(async () => (await medication.locator('option').count()) === 3, "Margaret's medications again");
        await medication.selectOption({ label: 'AMOXICILLIN 500MG CAP \u2014 1 capsule' });
        await page.getByLabel('Title').fill('Take Amoxicillin');
        await page.getByLabel('Time').fill('23:59');
        await page.getByLabel('Repeat').selectOption({ label: 'Weekly' });
        await dialog.getByRole('button', { name: 'Save' }).click();
        await waitFor(async () => (await noticeTexts(page, 'success')).length === 1, 'the success notice');
        assertEqual(await noticeTexts(page, 'success'), [{ title: 'Reminder added', message: '"Take Amoxicillin" scheduled' }], 'notice');
        await dialog.waitFor({ state: 'detached' });

        const saved = ((await bridge(page, 'ReminderService.GetReminders')).result ?? []).find((r) => r.title === 'Take Amoxicillin');
        const margaret = ((await bridge(page, 'PatientService.GetPatients')).result ?? []).find((p) => p.first_name === 'Margaret');
        assert(saved && saved.patient_id === margaret.id && saved.medication_name === 'AMOXICILLIN 500MG CAP', `saved: ${JSON.stringify(saved)}`);
        assertEqual([saved.reminder_time, saved.repeat_pattern, saved.is_active], ['23:59', 'weekly', true], 'saved values');

        const card = page.locator(`.reminder-card[data-reminder-id="${saved.id}"]`);
        await card.waitFor();
        const text = async () => (await card.textContent()).replace(/\s+/g, ' ').trim();
        assertEqual(await text(), '11:59 PM Active ⏸ Take Amoxicillin Margaret Okafor · AMOXICILLIN 500MG CAP Weekly', 'card');

        let loads = 0;
        page.on('request', (r) => {
          if ((r.postData() || '').includes('ReminderService.GetReminders')) loads += 1;
        });
        const toggle = card.locator('.card-toggle');
        assertEqual(await toggle.getAttribute('title'), 'Pause', 'tooltip');
        await toggle.click();
        await waitFor(async () => (await text()).includes('Off'), 'the card to go off');
        const opacity = () => card.evaluate((e) => getComputedStyle(e).opacity);
        await waitFor(async () => (await opacity()) === '0.55', 'the card dimmed to 55%', 3000);
        assertEqual([(await toggle.textContent()).trim(), await toggle.getAttribute('title')], ['\u25B6', 'Resume'], 'resume button');
        await expectAccessible(page, 'the reminders screen with a paused reminder');
        await toggle.click();
        await waitFor(async () => (await text()).includes('Active'), 'the card to come back on');
        await waitFor(async () => (await opacity()) === '1', 'the card at full opacity', 3000);
        assertEqual(loads, 0, 'no reload for pause and resume');
        const stored = ((await bridge(page, 'ReminderService.GetReminders')).result ?? []).find((r) => r.id === saved.id);
        assertEqual(stored.is_active, true, 'stored as active again');

        await card.locator('.card-delete').click();
        await page.getByRole('dialog', { name: 'Delete Reminder' }).getByRole('button', { name: 'Delete' }).click();
        await card.waitFor({ state: 'detached' });
        await waitFor(async () => (await noticeTexts(page, 'success')).some((n) => n.title === 'Deleted'), 'the delete notice');
        assert((await noticeTexts(page, 'success')).some((n) => n.message === '"Take Amoxicillin" deleted'), 'delete message');
        const after = (await bridge(page, 'ReminderService.GetReminders')).result ?? [];
        assert(!after.some((r) => r.id === saved.id), 'deleted in the store');
        await dismissAllNotices(page);
      });

      await test('a long list is drawn a slice at a time as it is scrolled, in the order received', async () => {
        const margaret = ((await bridge(page, 'PatientService.GetPatients')).result ?? []).find((p) => p.first_name === 'Margaret');
        const saved = await page.evaluate(async (patientId) => {
          const ids = [];
          for (let i = 0; i < 70; i++) {
            const r = await fetch('/bridge/call', {
              method: 'POST',
              credentials: 'include',
              headers: { 'Content-Type': 'application/json' },
              body: JSON.stringify({
                name: 'ReminderService.SaveReminder',
                args: [{ id: 0, patient_id: patientId, medication_id: 0, title: `Long list ${i}`, reminder_time: '23:58', repeat_pattern: 'daily', is_active: false }],
              }),
            });
            ids.push((await r.json()).result.id);
          }
          return ids;
        }, margaret.id);
        try {
          await page.getByRole('link', { name: 'Dashboard' }).click();
          await page.getByRole('link', { name: 'Reminders' }).click();
          await page.locator('.reminder-card').first().waitFor();
          const list = (await bridge(page, 'ReminderService.GetReminders')).result ?? [];
          assert(list.length > 70, `reminders: ${list.length}`);
          const drawnFirst = await page.locator('.reminder-card').count();
          assert(drawnFirst < list.length, `all ${list.length} cards drawn at once`);
          while ((await page.locator('.list-end').count()) > 0) {
            const before = await page.locator('.reminder-card').count();
            await page.locator('.list-end').scrollIntoViewIfNeeded();
            await waitFor(async () => (await page.locator('.reminder-card').count()) > before, 'the next slice');
          }
          const titles = await page.locator('.reminder-card .card-title').allTextContents();
          assertEqual(titles, list.map((r) => r.title), 'every card, in the order received');
        } finally {
          for (const id of saved) await bridge(page, 'ReminderService.DeleteReminder', id);
        }
      });

      await test('failures: each operation\'s notice, and an empty list', async () => {
        const failing = (op, error) =>
          page.route('**/bridge/call', (route) =>
            (route.request().postData() || '').includes(op) ? route.fulfill({ json: { error } }) : route.fallback(),
          );
        const cases = [
          ['NotificationService.TestAlarm', 'boom', () => page.getByRole('button', { name: 'Test Alarm' }).click(), 'Failed to test'],
          ['ReminderService.ToggleReminder', 'boom', () => page.locator('.card-toggle').first().click(), 'Failed to toggle'],
          [
            'ReminderService.DeleteReminder',
            'boom',
            async () => {
              await page.locator('.card-delete').first().click();
              await page.getByRole('dialog', { name: 'Delete Reminder' }).getByRole('button', { name: 'Delete' }).click();
            },
            'boom',
            'Not deleted',
          ],
        ];
        for (const [op, error, act, message, title = 'Error'] of cases) {
          await failing(op, error);
          await act();
          await waitFor(async () => (await noticeTexts(page, 'error')).length === 1, `${op} notice`);
          assertEqual(await noticeTexts(page, 'error'), [{ title, message }], op);
          await page.unroute('**/bridge/call');
          await dismissAllNotices(page);
        }
        // A failed save names the error and keeps the dialog open with its values.
        await failing('ReminderService.SaveReminder', 'failed to create reminder: disk I/O error');
        await page.getByRole('button', { name: 'Add Reminder' }).first().click();
        await page.getByLabel('Patient').selectOption({ label: 'Margaret Okafor' });
        await waitFor(async () => (await page.getByLabel('Medication').locator('option').count()) === 3, 'medications');
        await page.getByLabel('Medication').selectOption({ index: 1 });
        await page.getByLabel('Title').fill('Will fail');
        await page.getByLabel('Time').fill('08:00');
        await page.getByRole('button', { name: 'Save' }).click();
        await waitFor(async () => (await noticeTexts(page, 'error')).length === 1, 'save notice');
        assertEqual(await noticeTexts(page, 'error'), [{ title: 'Error', message: 'failed to create reminder: disk I/O error' }], 'save');
        assertEqual(await page.getByLabel('Title').inputValue(), 'Will fail', 'values kept');
        await page.getByRole('button', { name: 'Cancel' }).click();
        await page.unroute('**/bridge/call');
        await dismissAllNotices(page);

        await page.route('**/bridge/call', (route) =>
          (route.request().postData() || '').includes('ReminderService.GetReminders') ? route.fulfill({ json: { result: null } }) : route.fallback(),
        );
        await page.getByRole('link', { name: 'Dashboard' }).click();
        await page.getByRole('link', { name: 'Reminders' }).click();
        await page.getByRole('heading', { name: 'No reminders' }).waitFor();
        await page.getByText('Create reminders to get notified when medications are due').waitFor();
        await page.unroute('**/bridge/call');
      });

      await test('the panel at the minimum window size, and over the sign-in screen', async () => {
        await page.setViewportSize({ width: 1024, height: 700 });
        await page.getByRole('link', { name: 'Dashboard' }).click();
        await page.getByRole('link', { name: 'Reminders' }).click();
        await page.locator('.reminder-card').first().waitFor();
        await shot(page, 'reminders-1024');
        await bridge(page, 'NotificationService.TestAlarm');
        await panel(page).waitFor();
        await shot(page, 'alarm-panel-1024');
        await page.keyboard.press('Escape');
        await dismissAllNotices(page);
        await page.setViewportSize({ width: 1280, height: 800 });

        await page.getByRole('link', { name: 'Sign out' }).click();
        await page.getByText('Sign in to your pharmacy account').waitFor();
        await bridge(page, 'NotificationService.TestAlarm');
        await panel(page).waitFor();
        assertEqual(await page.getByText('Sign in to your pharmacy account').count(), 1, 'sign-in screen beneath');
        await shot(page, 'alarm-panel-sign-in');
        await page.locator('.alarm-close').click();
        await panel(page).waitFor({ state: 'detached' });
      });
    } finally {
      await s.close();
    }
  },
};
