// Correcting what was entered: a patient and their caregiver edited on the detail screen (a
// phone another patient has refused with the values kept), the caregiver's phone revealed on
// the record, a medication and a reminder edited, deletes asked once and undone, on an
// application of its own signed in with the demo account.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, assertEqual, bridge, expectAccessible, hash, noticeTexts, pauseActiveReminders, shot, test, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const securityCode = JSON.parse(fs.readFileSync(path.join(here, '../../cloud/demo-accounts.json'), 'utf8')).accounts[0].security_code;

const waitForNotice = (page, type, title) =>
  waitFor(async () => (await noticeTexts(page, type)).find((n) => n.title === title), `the ${type} notice "${title}"`);

async function dismissNotices(page) {
  const buttons = page.getByRole('button', { name: 'Dismiss notice' });
  while ((await buttons.count()) > 0) await buttons.first().click({ timeout: 2000 }).catch(() => {});
}

const item = (name, quantity, duration) => ({
  medication_name: name,
  dose: '',
  start_date: '',
  frequency: 'Three times daily',
  duration,
  is_refillable: false,
  quantity,
  form_type: 'Capsule',
  cards: 0,
  items_per_card: 0,
});

async function register(page, request) {
  const answer = await bridge(page, 'PatientService.CreateFullPatient', request);
  assert(!answer.error, `registered: ${answer.error}`);
  return Number(answer.result.patient.id);
}

async function openPatient(page, id, name) {
  await page.evaluate((to) => (window.location.hash = to), `#/patients/${id}`);
  await page.getByRole('heading', { name, level: 1 }).waitFor();
}

export default {
  name: 'edit-records',
  async run(ctx) {
    const s = await ctx.signedIn();
    const { page } = s;
    await pauseActiveReminders(page);
    await dismissNotices(page);
    let id = 0;
    try {
      id = await register(page, {
        name: 'Adaeze Nwosu',
        phone_number: '+2348051234567',
        gender: 'Female',
        caregiver: { name: 'Chidi Nwosu', phone_number: '08059876543', gender: 'Male', relationship: 'Son' },
        medication: { prescribed_by: 'Dr Bello', items: [item('Amoxicillin 500 mg', 30, 10)], interactions: [] },
      });
      await register(page, { name: 'Other Patient', phone_number: '+2348060000001', gender: 'Male', caregiver: null, medication: null });

      await test('the detail screen shows the caregiver with a masked phone, and the medication as written', async () => {
        await openPatient(page, id, 'Adaeze Nwosu');
        const caregiver = page.locator('.caregiver');
        assertEqual((await caregiver.locator('.caregiver-name').textContent()).trim(), 'Chidi Nwosu', 'caregiver name');
        const masked = (await caregiver.locator('.caregiver-phone').textContent()).trim();
        assert(masked.includes('*') && !masked.includes('9876543'), `masked caregiver phone: ${masked}`);
        assertEqual((await page.locator('.med-line').textContent()).trim(), 'three times daily, 30 capsules, 10 days', 'medication line');
        const dates = (await page.locator('.med-card .dates').textContent()).replace(/\s+/g, ' ');
        assert(/Start: \d{1,2} [A-Z][a-z]{2} \d{4}/.test(dates) && /End: \d{1,2} [A-Z][a-z]{2} \d{4}/.test(dates), `dates: ${dates}`);
        assert((await page.locator('.med-card').textContent()).includes('Prescribed by: Dr Bello'), 'prescriber');
        await expectAccessible(page, 'the detail screen with a caregiver');
        await shot(page, 'patient-detail-caregiver-1280');
      });

      await test("the caregiver's phone is revealed with the security code and its reveal is on record", async () => {
        await page.getByRole('button', { name: 'Reveal caregiver phone' }).click();
        const reveal = page.getByRole('dialog', { name: "Reveal Caregiver's Phone" });
        await reveal.getByLabel('Security Code').fill(securityCode);
        await reveal.getByRole('button', { name: 'Confirm' }).click();
        await reveal.waitFor({ state: 'detached' });
        assertEqual((await page.locator('.caregiver-phone').textContent()).trim(), '+2348059876543', 'revealed (kept in E.164)');
        assert((await page.locator('.phone').first().textContent()).includes('*'), "the patient's own stays masked");
        await waitFor(async () => (await page.locator('.history-title').allTextContents()).some((t) => t.startsWith("Caregiver's phone revealed")), 'the history entry');
      });

      await test('an edit to a phone another patient has is refused and keeps what was typed; then the edit saves', async () => {
        await page.getByRole('button', { name: 'Edit', exact: true }).click();
        const edit = page.getByRole('dialog', { name: 'Edit Patient' });
        await expectAccessible(page, 'the edit-patient dialog');
        await edit.getByLabel('Last Name').fill('Okonkwo');
        await edit.getByLabel('Phone Number').fill('8060000001');
        await edit.getByLabel('Caregiver Name').fill('Chidi Okonkwo');
        await edit.getByRole('button', { name: 'Save Changes' }).click();
        await waitForNotice(page, 'error', 'Not saved');
        assertEqual((await noticeTexts(page, 'error')).at(-1).message, 'this phone number is already registered to Other Patient', 'refusal');
        assert(await edit.isVisible(), 'the dialog stays open');
        assertEqual(
          [await edit.getByLabel('Last Name').inputValue(), await edit.getByLabel('Phone Number').inputValue(), await edit.getByLabel('Caregiver Name').inputValue()],
          ['Okonkwo', '8060000001', 'Chidi Okonkwo'],
          'values kept',
        );
        await shot(page, 'edit-patient-refused');
        await edit.getByLabel('Phone Number').fill('8051112222');
        await edit.getByRole('button', { name: 'Save Changes' }).click();
        await edit.waitFor({ state: 'detached' });
        await page.getByRole('heading', { name: 'Adaeze Okonkwo', level: 1 }).waitFor();
        assertEqual((await page.locator('.caregiver-name').textContent()).trim(), 'Chidi Okonkwo', 'caregiver saved');
        const stored = (await bridge(page, 'PatientService.GetPatient', id)).result;
        assertEqual([stored.last_name, stored.phone.endsWith('2222'), stored.caregiver_name], ['Okonkwo', true, 'Chidi Okonkwo'], 'stored');
        const pending = (await bridge(page, 'SyncService.GetPendingUploads')).result;
        assert(pending.patients >= 1, 'the edited patient waits to be uploaded');
        await dismissNotices(page);
      });

      await test('editing the medication says what happens to its reminders and moves them when asked', async () => {
        await page.getByRole('button', { name: 'Edit Amoxicillin 500 mg' }).click();
        const edit = page.getByRole('dialog', { name: 'Edit Medication' });
        assert((await edit.textContent()).includes('Its automatic reminders (2 reminders)'), 'names the reminders');
        await expectAccessible(page, 'the edit-medication dialog');
        await shot(page, 'edit-medication');
        await edit.getByLabel('Duration (Days)').fill('14');
        await edit.getByLabel('Prescribed By').fill('Dr Ade Bello');
        await edit.getByRole('button', { name: 'Save Changes' }).click();
        await edit.waitFor({ state: 'detached' });
        await waitFor(async () => (await page.locator('.med-line').textContent()).includes('14 days'), 'the new course');
        const patterns = (await bridge(page, 'ReminderService.GetRemindersByPatient', id)).result.map((r) => r.repeat_pattern).sort();
        const start = (await bridge(page, 'MedicationService.GetMedicationsByPatient', id)).result[0].start_date.slice(0, 10);
        const day = (n) => {
          const d = new Date(`${start}T12:00:00`);
          d.setDate(d.getDate() + n);
          return d.toISOString().slice(0, 10);
        };
        assertEqual(patterns, [day(3), day(13)], 'moved to the new dates');
        await dismissNotices(page);
      });

      await test('a medication delete asks once and Undo brings it back with its reminders', async () => {
        await page.getByRole('button', { name: 'Delete Amoxicillin 500 mg' }).click();
        const confirm = page.getByRole('dialog', { name: 'Delete Medication' });
        assertEqual((await confirm.locator('.confirm-text').first().textContent()).trim(), 'Delete Amoxicillin 500 mg and its 2 reminders?', 'question');
        await expectAccessible(page, 'the delete confirmation');
        await confirm.getByRole('button', { name: 'Delete' }).click();
        await page.getByRole('heading', { name: 'Medications (0)' }).waitFor();
        await page.getByRole('button', { name: 'Undo' }).click();
        await page.getByRole('heading', { name: 'Medications (1)' }).waitFor();
        await page.getByRole('heading', { name: 'Reminders (2)' }).waitFor();
        await waitForNotice(page, 'success', 'Restored');
        await dismissNotices(page);
      });

      await test('a reminder edited to a one-time reminder tomorrow; a time gone today is refused', async () => {
        const reminder = (await bridge(page, 'ReminderService.GetRemindersByPatient', id)).result[0];
        await page.getByRole('link', { name: 'Reminders' }).click();
        const card = page.locator(`[data-reminder-id="${reminder.id}"]`);
        await card.getByRole('button', { name: 'Edit' }).click();
        const edit = page.getByRole('dialog', { name: 'Edit Reminder' });
        await edit.getByLabel('Repeat').selectOption('once');
        const now = new Date();
        const pad = (n) => String(n).padStart(2, '0');
        const today = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
        assertEqual(await edit.getByLabel('Date').inputValue(), reminder.repeat_pattern.length === 10 ? reminder.repeat_pattern : today, 'date');
        await edit.getByLabel('Date').fill(today);
        await edit.getByLabel('Time').fill('00:00');
        await expectAccessible(page, 'the edit-reminder dialog');
        await edit.getByRole('button', { name: 'Save' }).click();
        await waitForNotice(page, 'error', 'Not saved');
        assertEqual((await noticeTexts(page, 'error')).at(-1).message, 'That time has already passed today. Choose a later time or another day.', 'refused');
        const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
        const tomorrowIso = `${tomorrow.getFullYear()}-${pad(tomorrow.getMonth() + 1)}-${pad(tomorrow.getDate())}`;
        await edit.getByLabel('Date').fill(tomorrowIso);
        await edit.getByLabel('Time').fill('10:00');
        await edit.getByRole('button', { name: 'Save' }).click();
        await edit.waitFor({ state: 'detached' });
        const saved = (await bridge(page, 'ReminderService.GetRemindersByPatient', id)).result.find((r) => r.id === reminder.id);
        assertEqual([saved.reminder_time, saved.repeat_pattern], ['10:00', tomorrowIso], 'saved');
        assert((await card.locator('.card-repeat').textContent()).startsWith('Once, '), 'the card says when');
        await dismissNotices(page);
      });

      await test('deleting the patient asks once, names what goes with it, and Undo brings everything back', async () => {
        await openPatient(page, id, 'Adaeze Okonkwo');
        await page.getByRole('button', { name: 'Delete', exact: true }).click();
        const confirm = page.getByRole('dialog', { name: 'Delete Patient' });
        const question = (await confirm.locator('.confirm-text').first().textContent()).trim();
        assertEqual(question, 'Delete Adaeze Okonkwo with 1 medication, 2 reminders and their contact history?', 'question');
        await confirm.getByRole('button', { name: 'Delete' }).click();
        await waitFor(async () => (await hash(page)) === '#/patients', 'the list');
        await page.getByRole('button', { name: 'Undo' }).click();
        await page.getByRole('heading', { name: 'Adaeze Okonkwo', level: 1 }).waitFor();
        await page.getByRole('heading', { name: 'Medications (1)' }).waitFor();
        await page.getByRole('heading', { name: 'Reminders (2)' }).waitFor();
        await waitFor(async () => (await page.locator('.history-row').count()) >= 1, 'the contact history back');
        await dismissNotices(page);
      });

      await test('an unknown address says "Page not found" with a way back; the sidebar shows the whole name', async () => {
        await page.evaluate(() => (window.location.hash = '#/no-such-screen'));
        await page.getByRole('heading', { name: 'Page not found' }).waitFor();
        await expectAccessible(page, 'the not-found page');
        await page.getByRole('button', { name: 'Back to the dashboard' }).click();
        await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
        const cut = await page.evaluate(() =>
          ['.pharmacy-name', '.user-email'].filter((sel) => {
            const el = document.querySelector(sel);
            return el.scrollWidth > el.clientWidth || getComputedStyle(el).textOverflow === 'ellipsis';
          }),
        );
        assertEqual(cut, [], 'sidebar texts cut');
        await shot(page, 'sidebar-1280');
      });
    } finally {
      await s.close();
    }

    const small = await ctx.signedIn({ width: 1024, height: 700 });
    try {
      await test('at 1024×700 the detail screen with a caregiver fits without sideways scrolling', async () => {
        const p = small.page;
        await pauseActiveReminders(p);
        const other = await register(p, {
          name: 'Oluwaseun Bamidele-Adeyemi',
          phone_number: '+2348071234567',
          gender: 'Male',
          caregiver: { name: 'Folasade Bamidele-Adeyemi', phone_number: '08079876543', gender: 'Female', relationship: 'Daughter' },
          medication: { prescribed_by: 'Dr Bello', items: [item('Metformin 500 mg', 60, 30)], interactions: [] },
        });
        await dismissNotices(p);
        await openPatient(p, other, 'Oluwaseun Bamidele-Adeyemi');
        const sideways = await p.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
        assert(!sideways, 'overflows sideways');
        await shot(p, 'patient-detail-caregiver-1024');
        await p.getByRole('button', { name: 'Edit', exact: true }).click();
        await p.getByRole('dialog', { name: 'Edit Patient' }).waitFor();
        await p.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
        await shot(p, 'edit-patient-1024');
      });
    } finally {
      await small.close();
    }
  },
};
