// The patients list, the patient detail screen and the new-patient form, through browser
// mode and the reference cloud service, on an application of its own (signed in with the
// demo account, whose import brings the demo patients).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, assertEqual, bridge, demoPatients, expectAccessible, hash, noticeTexts, shot, test, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const securityCode = JSON.parse(fs.readFileSync(path.join(here, '../../cloud/demo-accounts.json'), 'utf8')).accounts[0].security_code;

// The arguments of every call of one bound operation the page makes from now on.
function recordCalls(page, name) {
  const seen = [];
  page.on('request', (req) => {
    if (!req.url().endsWith('/bridge/call')) return;
    const body = JSON.parse(req.postData() || '{}');
    if (body.name === name) seen.push(body.args);
  });
  return seen;
}

const rowNames = (page) => page.locator('.patient-name').allTextContents();
const dialog = (page) => page.getByRole('dialog');
const pageText = async (page) => (await page.locator('.page-text').textContent()).replace(/\s+/g, ' ').trim();

async function openList(page) {
  await page.getByRole('link', { name: 'Patients' }).click();
  await page.getByRole('heading', { name: 'Patients Management' }).waitFor();
  await page.locator('.patient-row, .empty').first().waitFor();
}

async function openDetail(page, name) {
  await page.locator('.patient-row', { hasText: name }).click();
  await page.getByRole('heading', { name, level: 1 }).waitFor();
}

async function waitForNotice(page, type, title) {
  return waitFor(async () => (await noticeTexts(page, type)).find((n) => n.title === title), `the ${type} notice "${title}"`);
}

// Notices also go by themselves after 4 s, so one may vanish between counting and clicking.
async function dismissNotices(page) {
  const buttons = page.getByRole('button', { name: 'Dismiss notice' });
  while ((await buttons.count()) > 0) await buttons.first().click({ timeout: 2000 }).catch(() => {});
}

// Fills the builder (inside `scope`) with a name taken from the suggestions and a frequency.
async function fillItem(scope, prefix, { pick, name, frequency, formType, quantity, cards, perCard, refillable }) {
  const nameInput = scope.locator(`#${prefix}-name`);
  if (pick) {
    await nameInput.fill(pick);
    await scope.locator('.suggestion', { hasText: name }).first().click();
    assertEqual(await nameInput.inputValue(), name, 'name taken from the suggestion');
  } else {
    await nameInput.fill(name);
  }
  if (formType) await scope.getByRole('button', { name: formType, exact: true }).click();
  if (cards) {
    await scope.getByRole('switch', { name: /Use Cards\/Strips/ }).click();
    await scope.locator(`#${prefix}-cards`).fill(String(cards));
    await scope.locator(`#${prefix}-per-card`).fill(String(perCard));
  }
  if (quantity !== undefined) await scope.locator(`#${prefix}-quantity`).fill(String(quantity));
  await scope.locator(`#${prefix}-frequency`).selectOption(frequency);
  if (refillable) await scope.getByRole('switch', { name: 'Is Refillable?' }).click();
}

// The demo import brings reminders that fall due at once (dated in the past, or daily at a
// time already gone): the scheduler's first check, 30 s after start-up, would raise alarm
// notices over the right-hand side of these screens. Switch every reminder there is right
// after sign-in off (and clear any notice they already raised).
async function quietDemoReminders(page) {
  for (const r of (await bridge(page, 'ReminderService.GetReminders')).result ?? []) {
    if (r.is_active) await bridge(page, 'ReminderService.ToggleReminder', r.id);
  }
  await dismissNotices(page);
}

const registered = { name: 'Ngozi Adeyemi', digits: '8031112233' };
const AMOXICILLIN = 'AMOXICILLIN  500MG CAP 10X10';

export default {
  name: 'patients',
  async run(ctx) {
    const s = await ctx.signedIn();
    const { page } = s;
    await quietDemoReminders(page);
    try {
      await test('the list shows the imported patients with initials and masked phones', async () => {
        await openList(page);
        assertEqual(await hash(page), '#/patients', 'location');
        const names = (await rowNames(page)).map((t) => t.trim()).sort();
        assertEqual(names, demoPatients.patients.map((p) => `${p.first_name} ${p.last_name}`).sort(), 'rows');
        const margaret = page.locator('.patient-row', { hasText: 'Margaret Okafor' });
        assertEqual((await margaret.locator('.initials').textContent()).trim(), 'MO', 'initials');
        const contact = (await margaret.locator('.patient-contact').textContent()).trim();
        assert(contact.includes('*') && !contact.includes('7700900412'), `masked phone, no address: ${contact}`);
        assertEqual(await page.locator('.pagination').count(), 0, 'no pagination row for one page');
        assertEqual(await page.getByPlaceholder('Search by name or phone...').count(), 1, 'search input');
        await expectAccessible(page, 'the patient list');
        await shot(page, 'patients-list');
      });

      const created = recordCalls(page, 'PatientService.CreateFullPatient');

      await test('registering a patient with a caregiver and two items sends exactly the request and reloads the list', async () => {
        await page.getByRole('button', { name: 'Process New Patient' }).first().click();
        await dialog(page).getByRole('heading', { name: 'Process Patient & Medication Workflow' }).waitFor();
        const form = dialog(page);
        await form.getByLabel('Full Name').fill(registered.name);
        await form.getByLabel('Phone Number').fill(registered.digits);
        await form.getByLabel('Gender', { exact: true }).selectOption('Female');
        await form.getByRole('switch', { name: 'Attach Caregiver' }).press('Space');
        await form.getByLabel('Caregiver Name').fill('Emeka Adeyemi');
        await form.getByLabel('Caregiver Phone').fill('08035556677');
        await form.getByLabel('Relationship').fill('Spouse');
        await form.getByRole('switch', { name: 'Add Medication' }).press('Enter');
        await expectAccessible(page, 'the open new-patient form');

        await fillItem(form, 'np-rx', { pick: 'amoxicillin  500', name: AMOXICILLIN, formType: 'Capsule', quantity: 21, frequency: 'Three times daily' });
        assertEqual(await form.locator('#np-rx-duration').inputValue(), '7', 'duration from 21 capsules three times daily');
        await form.getByRole('button', { name: '+ Add to Prescription' }).click();
        assertEqual(await form.locator('#np-rx-name').inputValue(), '', 'builder reset');
        await fillItem(form, 'np-rx', { name: 'Custom Tablets', cards: 3, perCard: 10, frequency: 'Twice daily', refillable: true });
        assertEqual(await form.locator('#np-rx-duration').inputValue(), '15', 'duration from 3 cards of 10 twice daily');
        await form.getByRole('button', { name: '+ Add to Prescription' }).click();
        const added = (await form.locator('.added-item').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
        assertEqual(
          added,
          [`${AMOXICILLIN} — three times daily, 21 capsules, 7 days Remove`.replace(/\s+/g, ' '), 'Custom Tablets — twice daily, 3 cards of 10 tablets (30 tablets), 15 days Remove'],
          'added items',
        );
        await shot(page, 'patients-form');

        await form.getByRole('button', { name: 'Complete Processing Workflow' }).click();
        await waitForNotice(page, 'success', 'Patient Processed');
        assertEqual(
          (await noticeTexts(page, 'success')).find((n) => n.title === 'Patient Processed').message,
          `${registered.name} has been processed successfully.`,
          'notice',
        );
        await dialog(page).waitFor({ state: 'detached' });
        assertEqual(created.length, 1, 'registration calls');
        const [request] = created[0];
        assertEqual(
          { ...request, medication: { ...request.medication, items: request.medication.items.map((i) => i.medication_name) } },
          {
            name: registered.name,
            phone_number: registered.digits,
            gender: 'Female',
            caregiver: { name: 'Emeka Adeyemi', phone_number: '08035556677', gender: 'Unspecified', relationship: 'Spouse' },
            medication: { prescribed_by: '', items: [AMOXICILLIN, 'Custom Tablets'], interactions: [] },
          },
          'request',
        );
        assertEqual(request.medication.items[1], {
          medication_name: 'Custom Tablets',
          dose: '',
          start_date: '',
          frequency: 'Twice daily',
          duration: 15,
          is_refillable: true,
          quantity: 1,
          form_type: 'Tablet',
          cards: 3,
          items_per_card: 10,
        }, 'second item');
        await waitFor(async () => (await rowNames(page)).length === demoPatients.patients.length + 1, 'the reloaded list');
        assert((await rowNames(page)).map((t) => t.trim()).includes(registered.name), 'the new patient is listed');

        await page.getByRole('button', { name: 'Process New Patient' }).first().click();
        assertEqual(await dialog(page).getByLabel('Full Name').inputValue(), '', 'the form opens empty after a success');
        assertEqual(await dialog(page).getByRole('switch', { name: 'Attach Caregiver' }).getAttribute('aria-checked'), 'false', 'caregiver switch reset');
        await page.keyboard.press('Escape');
        await dialog(page).waitFor({ state: 'detached' });
      });

      await test('a phone another patient has, in any form, is refused naming them and keeps the form', async () => {
        await dismissNotices(page);
        await page.getByRole('button', { name: 'Process New Patient' }).first().click();
        const form = dialog(page);
        const otherForm = `0${registered.digits.slice(0, 3)} ${registered.digits.slice(3, 6)}-${registered.digits.slice(6)}`;
        await form.getByLabel('Full Name').fill('Second Person');
        await form.getByLabel('Phone Number').fill(otherForm);
        await form.getByLabel('Phone Number').press('Enter');
        await waitForNotice(page, 'error', 'Error');
        const taken = `this phone number is already registered to ${registered.name}`;
        assertEqual(await noticeTexts(page, 'error'), [{ title: 'Error', message: taken }], 'notice');
        assertEqual((await form.locator('#np-phone-error').textContent()).trim(), taken, 'the field says it');
        assertEqual(await form.getByLabel('Phone Number').getAttribute('aria-invalid'), 'true', 'the field is marked');
        await form.getByRole('button', { name: `Open ${registered.name}` }).waitFor();
        await dismissNotices(page);
        await expectAccessible(page, 'the refused number');
        await shot(page, 'patients-form-duplicate');
        assertEqual(await form.getByLabel('Full Name').inputValue(), 'Second Person', 'name kept');
        assertEqual(await form.getByLabel('Phone Number').inputValue(), otherForm, 'phone kept');

        // An invalid number: refused naming the field, everything typed kept.
        await form.getByLabel('Phone Number').fill('+234abc');
        assertEqual(await form.locator('#np-phone-error').count(), 0, 'the mark goes with the change');
        await form.getByLabel('Phone Number').press('Enter');
        await waitFor(async () => (await form.locator('#np-phone-error').count()) === 1, 'the field error');
        assert((await form.locator('#np-phone-error').textContent()).startsWith('invalid phone number:'), 'names the field');
        assertEqual(await form.getByLabel('Phone Number').inputValue(), '+234abc', 'phone kept');
        assertEqual(await form.getByLabel('Full Name').inputValue(), 'Second Person', 'name kept');
        await form.getByLabel('Phone Number').fill(otherForm);
        assertEqual(await form.getByRole('button', { name: 'Complete Processing Workflow' }).isEnabled(), true, 'submit enabled again');
        assertEqual(created.length, 3, 'registration calls');

        // The checks before the call: nothing is sent.
        await dismissNotices(page);
        await form.getByLabel('Full Name').fill('');
        await form.getByRole('button', { name: 'Complete Processing Workflow' }).click();
        await waitForNotice(page, 'error', 'Missing fields');
        assertEqual((await noticeTexts(page, 'error'))[0].message, 'Name and phone are required for the patient.', 'check');
        await form.getByLabel('Full Name').fill('Second Person');
        await form.getByRole('switch', { name: 'Add Medication' }).click();
        await dismissNotices(page);
        await form.getByRole('button', { name: 'Complete Processing Workflow' }).click();
        await waitForNotice(page, 'error', 'Missing fields');
        assertEqual(
          (await noticeTexts(page, 'error'))[0].message,
          'You enabled medication. Please add at least one medication or disable the section.',
          'check',
        );
        assertEqual(created.length, 3, 'no call after a failed check');
        await form.getByRole('button', { name: 'Cancel' }).click();
        await dialog(page).waitFor({ state: 'detached' });
        await dismissNotices(page);
      });

      await test('the detail screen shows the two medications and their automatic reminders', async () => {
        await openDetail(page, registered.name);
        assertEqual((await page.locator('#medications-heading').textContent()).trim(), 'Medications (2)', 'medications heading');
        const cards = await page.locator('.med-card').evaluateAll((els) =>
          els.map((e) => [e.querySelector('.med-name').textContent.trim(), e.querySelector('.med-line').textContent.trim()]),
        );
        assertEqual(
          cards.sort(),
          [
            [AMOXICILLIN, 'three times daily, 21 capsules, 7 days'],
            ['Custom Tablets', 'twice daily, 30 tablets, 15 days'],
          ],
          'medication cards',
        );
        const titles = (await page.locator('.reminder-title').allTextContents()).map((t) => t.trim()).sort();
        assertEqual(
          titles,
          [`Drug ending soon: ${AMOXICILLIN}`, `Follow-up: ${AMOXICILLIN}`, 'Follow-up: Custom Tablets', 'Refill needed: Custom Tablets'],
          'automatic reminders',
        );
        assertEqual((await page.locator('#reminders-heading').textContent()).trim(), 'Reminders (4)', 'reminders heading');
        assertEqual(await page.locator('.reminder-row .badge-success').allTextContents(), ['Active', 'Active', 'Active', 'Active'], 'badges');
        assert(/^\d{1,2}:\d{2} (AM|PM)$/.test((await page.locator('.reminder-time').first().textContent()).trim()), '12-hour time');
        assertEqual(await page.getByText('Born ').count(), 0, 'no birth date without one');
        await expectAccessible(page, 'the patient detail screen');
        await shot(page, 'patient-detail');
      });

      await test('a wrong then a right security code reveals the number under this patient only', async () => {
        const masked = (await page.locator('.phone').textContent()).trim();
        assert(masked !== `+234${registered.digits}` && masked.includes('*'), `masked: ${masked}`);
        await page.getByRole('button', { name: 'Reveal', exact: true }).click();
        const reveal = dialog(page);
        await reveal.getByText('Enter your security code to view the full phone number.').waitFor();
        assertEqual(await reveal.getByLabel('Security Code').getAttribute('type'), 'password', 'input type');
        await reveal.getByLabel('Security Code').fill('0000');
        await reveal.getByRole('button', { name: 'Confirm' }).click();
        await waitForNotice(page, 'error', 'Invalid code');
        assertEqual((await noticeTexts(page, 'error'))[0].message, 'Security code is incorrect', 'notice');
        assertEqual(await reveal.getByLabel('Security Code').inputValue(), '0000', 'code kept, dialog open');
        await dismissNotices(page); // axe would catch the notice mid-way through its fade-in
        await expectAccessible(page, 'the reveal dialog');

        await reveal.getByLabel('Security Code').fill(securityCode);
        await reveal.getByLabel('Security Code').press('Enter');
        await dialog(page).waitFor({ state: 'detached' });
        assertEqual((await page.locator('.phone').textContent()).trim(), `+234${registered.digits}`, 'revealed number');
        assertEqual(await page.getByRole('button', { name: 'Reveal', exact: true }).count(), 0, 'no Reveal button once revealed');

        // Another patient's page, through the location alone (the screen is kept): the
        // number goes with the patient it belongs to.
        const other = (await bridge(page, 'PatientService.GetPatients')).result.find((p) => p.first_name === 'Margaret');
        await page.evaluate((id) => (window.location.hash = `#/patients/${id}`), other.id);
        await page.getByRole('heading', { name: 'Margaret Okafor', level: 1 }).waitFor();
        assert(!(await page.locator('.detail-screen').textContent()).includes(registered.digits), 'no revealed number on another patient');
        assertEqual(await page.getByRole('button', { name: 'Reveal', exact: true }).count(), 1, 'Reveal offered again');
        await page.goBack();
        await page.getByRole('heading', { name: registered.name, level: 1 }).waitFor();
        assertEqual((await page.locator('.phone').textContent()).trim(), masked, 'masked again after leaving');
        await dismissNotices(page);
      });

      const addCalls = recordCalls(page, 'PatientService.AddMedications');

      await test('adding a medication with a prescriber saves it and reloads medications and reminders', async () => {
        await page.getByRole('button', { name: 'Add Medication' }).click();
        const add = dialog(page);
        await add.getByRole('heading', { name: 'Add Medication' }).waitFor();
        assertEqual(await add.getByText('Worked out from the quantity and the frequency; you can change it.').count(), 1, 'duration hint');
        assertEqual(await add.getByRole('button', { name: '+ Add to Prescription' }).count(), 0, 'no add-to-prescription');
        await add.getByRole('button', { name: 'Add Medication' }).click();
        await waitForNotice(page, 'error', 'Missing fields');
        assertEqual((await noticeTexts(page, 'error'))[0].message, 'Name and frequency are required', 'check');
        const name = 'IBUPROFEN 100MG/5ML SUSP 100ML';
        await fillItem(add, 'add-rx', { pick: 'ibuprofen 100mg', name, formType: 'Syrup', quantity: 100, frequency: 'Every 8 hours' });
        assertEqual(await add.locator('#add-rx-duration').inputValue(), '34', 'duration from 100 ml every 8 hours');
        await add.getByLabel('Prescriber (Optional)').fill('Dr. Smith');
        await add.getByRole('button', { name: 'Add Medication' }).click();
        await waitForNotice(page, 'success', 'Medication added');
        assertEqual((await noticeTexts(page, 'success')).find((n) => n.title === 'Medication added').message, `${name} saved`, 'notice');
        await dialog(page).waitFor({ state: 'detached' });
        assertEqual(addCalls.length, 1, 'calls');
        assertEqual(addCalls[0][1].prescribed_by, 'Dr. Smith', 'prescriber');
        assertEqual(addCalls[0][1].items.map((i) => [i.medication_name, i.form_type, i.quantity, i.duration]), [[name, 'syrup', 100, 34]], 'one item');
        await waitFor(async () => (await page.locator('#medications-heading').textContent()).trim() === 'Medications (3)', 'three medications');
        await waitFor(async () => (await page.locator('#reminders-heading').textContent()).trim() === 'Reminders (6)', 'six reminders');
        await page.getByRole('button', { name: 'Add Medication' }).click();
        assertEqual(await dialog(page).locator('#add-rx-name').inputValue(), '', 'builder reset after adding');
        assertEqual(await dialog(page).getByLabel('Prescriber (Optional)').inputValue(), '', 'prescriber reset');
        await page.keyboard.press('Escape');
        await dismissNotices(page);
      });

      await test('deleting medications; a delete that empties the last page shows the page before', async () => {
        const me = (await bridge(page, 'PatientService.GetPatients')).result.find((p) => p.first_name === 'Ngozi');
        const item = (n) => ({ medication_name: `Extra ${n}`, dose: '', start_date: '', frequency: 'Once daily', duration: 5, is_refillable: false, quantity: 5, form_type: 'Tablet', cards: 0, items_per_card: 0 });
        await bridge(page, 'PatientService.AddMedications', me.id, { prescribed_by: '', items: [item(1), item(2), item(3)], interactions: [] });
        await page.reload();
        await page.getByRole('heading', { name: 'Medications (6)' }).waitFor();
        assertEqual(await page.locator('.med-card').count(), 5, 'first page');
        assertEqual(await pageText(page), 'Page 1 of 2', 'pages');
        assert(await page.getByRole('button', { name: 'Previous' }).isDisabled(), 'Previous disabled on the first page');
        await page.getByRole('button', { name: 'Next' }).click();
        assertEqual(await page.locator('.med-card').count(), 1, 'second page');
        assert(await page.getByRole('button', { name: 'Next' }).isDisabled(), 'Next disabled on the second page');
        const last = (await page.locator('.med-name').textContent()).trim();
        await page.getByRole('button', { name: `Delete ${last}` }).click();
        // Asked once, naming what goes with it.
        const confirm = page.getByRole('dialog', { name: 'Delete Medication' });
        assertEqual((await confirm.locator('.confirm-text').first().textContent()).trim(), `Delete ${last} and its 2 reminders?`, 'question');
        await expectAccessible(page, 'the delete confirmation');
        await confirm.getByRole('button', { name: 'Delete' }).click();
        await waitForNotice(page, 'success', 'Deleted');
        assertEqual((await noticeTexts(page, 'success')).find((n) => n.title === 'Deleted').message, `${last} and its 2 reminders deleted`, 'notice');
        assertEqual((await page.locator('#medications-heading').textContent()).trim(), 'Medications (5)', 'count');
        assertEqual(await page.locator('.med-card').count(), 5, 'the page before is shown');
        assertEqual(await page.locator('.pagination').count(), 0, 'no pagination for 5');
        assertEqual((await page.locator('#reminders-heading').textContent()).trim(), 'Reminders (10)', 'its reminders went with it');
        const remaining = (await bridge(page, 'MedicationService.GetMedicationsByPatient', me.id)).result.map((m) => m.name);
        assert(!remaining.includes(last), 'deleted in the store');
      });

      await test('25 patients: pages of 10, 10 and 5, and a search returns to page 1', async () => {
        const have = (await bridge(page, 'PatientService.GetPatientCount')).result;
        for (let i = have; i < 25; i++) {
          const r = await bridge(page, 'PatientService.CreateFullPatient', { name: `Paged Person${String(i).padStart(2, '0')}`, phone_number: `+23470000000${String(i).padStart(2, '0')}`, gender: 'Male', caregiver: null, medication: null });
          assert(!r.error, r.error);
        }
        await openList(page);
        await page.getByLabel('Per page').selectOption('10');
        await waitFor(async () => (await page.locator('.patient-row').count()) === 10, 'pages of 10');
        assertEqual(await pageText(page), 'Page 1 of 3', 'page text');
        assert(await page.getByRole('button', { name: 'Previous' }).isDisabled(), 'Previous disabled on page 1');
        await page.getByRole('button', { name: 'Next' }).click();
        await waitFor(async () => (await pageText(page)) === 'Page 2 of 3', 'page 2');
        assertEqual(await page.locator('.patient-row').count(), 10, 'page 2');
        await page.getByRole('button', { name: 'Next' }).click();
        await waitFor(async () => (await pageText(page)) === 'Page 3 of 3', 'page 3');
        assertEqual(await page.locator('.patient-row').count(), 5, 'page 3');
        assertEqual(await pageText(page), 'Page 3 of 3', 'page text');
        assert(await page.getByRole('button', { name: 'Next' }).isDisabled(), 'Next disabled on page 3');
        await shot(page, 'patients-page-3');

        assertEqual((await page.locator('.showing').textContent()).trim(), 'Showing 21–25 of 25', 'the rows shown');
        // Every name here holds an "a": the search finds all 25 again.
        await page.getByPlaceholder('Search by name or phone...').pressSequentially('a');
        await waitFor(async () => (await pageText(page).catch(() => '')) === 'Page 1 of 3', 'page 1 after the search');
        assertEqual(await page.locator('.patient-row').count(), 10, 'page 1 of the results');
        await page.getByPlaceholder('Search by name or phone...').fill('zzz-nobody');
        await page.getByText('No results found').waitFor();
        assertEqual(await page.getByText('Try a different search').count(), 1, 'empty-state line');
        assertEqual(await page.getByRole('button', { name: 'Process New Patient' }).count(), 1, 'only the header button');
        await page.getByRole('button', { name: 'Clear search' }).click();
        await waitFor(async () => (await page.locator('.patient-row').count()) === 10, 'the whole list back');
        assertEqual(await page.getByPlaceholder('Search by name or phone...').inputValue(), '', 'search emptied');
      });

      await test('a late answer does not overwrite the answer to a newer text; keys typed meanwhile go in one request', async () => {
        const searched = recordCalls(page, 'PatientService.FindPatients');
        let slowed = 0;
        await page.route('**/bridge/call', async (route) => {
          const body = JSON.parse(route.request().postData() || '{}');
          if (body.name === 'PatientService.FindPatients' && body.args[0].text === 'P' && slowed++ === 0) await new Promise((r) => setTimeout(r, 1500));
          return route.fallback();
        });
        try {
          const search = page.getByPlaceholder('Search by name or phone...');
          await search.pressSequentially('Person07', { delay: 30 });
          await waitFor(async () => (await rowNames(page)).length === 1, 'the newer answer');
          assertEqual((await rowNames(page)).map((t) => t.trim()), ['Paged Person07'], 'rows');
          assert(searched.length <= 3, `the keys typed while "P" was out went in one request: ${JSON.stringify(searched)}`);
          assertEqual(slowed, 1, 'the slow search was sent');
        } finally {
          await page.unrouteAll({ behavior: 'wait' });
        }
      });

      await test('a full number typed in any form opens its patient with Enter; back at the list the search and page are as left', async () => {
        const search = page.getByPlaceholder('Search by name or phone...');
        await search.fill('a');
        await waitFor(async () => (await pageText(page).catch(() => '')) === 'Page 1 of 3', 'the search answered');
        await page.getByRole('button', { name: 'Next' }).click();
        await waitFor(async () => (await pageText(page)) === 'Page 2 of 3', 'page 2');
        const onPage2 = (await rowNames(page)).map((t) => t.trim());
        await page.locator('.patient-row').first().press('ArrowDown');
        assertEqual((await page.evaluate(() => document.activeElement.querySelector('.patient-name')?.textContent ?? '')).trim(), onPage2[1], 'the arrow moved');
        await page.keyboard.press('Enter');
        await page.getByRole('heading', { name: onPage2[1], level: 1 }).waitFor();
        await page.getByRole('button', { name: 'Back' }).click();
        await waitFor(async () => (await pageText(page).catch(() => '')) === 'Page 2 of 3', 'page 2 again');
        assertEqual(await search.inputValue(), 'a', 'the search kept');
        assertEqual((await rowNames(page)).map((t) => t.trim()), onPage2, 'the same rows');

        for (const typed of [`+234 ${registered.digits}`, `0${registered.digits}`, `(0${registered.digits.slice(0, 3)}) ${registered.digits.slice(3)}`]) {
          await page.getByRole('link', { name: 'Reminders' }).click();
          await page.getByRole('heading', { name: 'Reminders', level: 1 }).waitFor();
          await page.waitForTimeout(300);
          await page.locator('body').press('/');
          await waitFor(async () => (await hash(page)) === '#/patients', '"/" goes to the search');
          await waitFor(() => page.evaluate(() => document.activeElement?.id === 'patient-search'), 'the search focused');
          await page.keyboard.type(typed);
          await page.keyboard.press('Enter');
          await page.getByRole('heading', { name: registered.name, level: 1 }).waitFor();
          await page.getByRole('button', { name: 'Back' }).click();
          await waitFor(async () => (await search.inputValue()) === typed, `the search "${typed}" kept`);
          await waitFor(async () => (await rowNames(page)).length > 0, 'the list back');
          assertEqual((await rowNames(page)).map((t) => t.trim()), [registered.name], 'found by the number');
        }
        await page.keyboard.press('Control+K');
        assertEqual(await page.evaluate(() => document.activeElement?.id), 'patient-search', 'Ctrl+K focuses the search');
        await expectAccessible(page, 'the list with a search');
        await shot(page, 'patients-found-by-number');
        await search.fill('');
      });

      await test('"/patients?add=true" opens the form once the list has loaded; leaving the screen drops the values', async () => {
        await page.getByRole('link', { name: 'Dashboard' }).click();
        await page.getByRole('button', { name: 'Add Patient' }).click();
        await dialog(page).getByRole('heading', { name: 'Process Patient & Medication Workflow' }).waitFor();
        assertEqual(await hash(page), '#/patients?add=true', 'location');
        assert((await page.locator('.patient-row').count()) > 0, 'the list loaded first');
        await dialog(page).getByLabel('Full Name').fill('Typed Then Left');
        await dialog(page).getByRole('button', { name: 'Cancel' }).click();
        await page.getByRole('button', { name: 'Process New Patient' }).first().click();
        assertEqual(await dialog(page).getByLabel('Full Name').inputValue(), 'Typed Then Left', 'kept while on the screen');
        await page.keyboard.press('Escape');
        await page.getByRole('link', { name: 'Reminders' }).click();
        await openList(page);
        await page.getByRole('button', { name: 'Process New Patient' }).first().click();
        assertEqual(await dialog(page).getByLabel('Full Name').inputValue(), '', 'lost after leaving the screen');
        await page.keyboard.press('Escape');
      });

      await test('an unknown patient id shows "Patient not found" with a notice', async () => {
        await page.evaluate(() => (window.location.hash = '#/patients/999999'));
        await page.getByRole('heading', { name: 'Patient not found' }).waitFor();
        await waitForNotice(page, 'error', 'Error');
        assertEqual((await noticeTexts(page, 'error')).at(-1).message, 'Failed to load patient', 'notice');
        await page.getByRole('button', { name: 'Back' }).click();
        await waitFor(async () => (await hash(page)) === '#/patients', 'back to the list');
      });
    } finally {
      await s.close();
    }

    const small = await ctx.signedIn({ width: 1024, height: 700 });
    try {
      await test('at the 1024×700 minimum nothing overflows sideways; an emptied store shows "No patients yet"', async () => {
        const p = small.page;
        await quietDemoReminders(p);
        const sideways = () =>
          p.evaluate(() => [document.documentElement, document.querySelector('.main-area'), document.querySelector('.dialog-body')]
            .filter(Boolean)
            .some((e) => e.scrollWidth > e.clientWidth + 1));
        await openList(p);
        await openDetail(p, 'Margaret Okafor');
        assert(!(await sideways()), 'detail screen overflows sideways');
        await shot(p, 'patient-detail-1024');
        await p.getByRole('button', { name: 'Add Medication' }).click();
        await p.getByRole('switch', { name: 'Use Cards/Strips Packaging instead of total quantity?' }).click();
        assert(!(await sideways()), 'add-medication dialog overflows sideways');
        await shot(p, 'add-medication-1024');
        await p.keyboard.press('Escape');

        // The page cannot delete patients: an empty store is the list answered empty.
        await p.route('**/bridge/call', (route) =>
          /"PatientService\.FindPatients"/.test(route.request().postData() ?? '')
            ? route.fulfill({ status: 200, contentType: 'application/json', body: '{"result":{"total":0,"page":1,"page_size":25,"rows":null}}' })
            : route.fallback(),
        );
        await openList(p);
        await p.getByRole('heading', { name: 'No patients yet' }).waitFor();
        assertEqual(await p.getByText('Process a new patient to get started').count(), 1, 'empty-state line');
        await expectAccessible(p, 'the empty patient list');
        await shot(p, 'patients-empty-1024');
        await p.getByRole('button', { name: 'Process New Patient' }).nth(1).click();
        await p.getByRole('switch', { name: 'Attach Caregiver' }).click();
        await p.getByRole('switch', { name: 'Add Medication' }).click();
        assert(!(await sideways()), 'new-patient form overflows sideways');
        await shot(p, 'patients-form-1024');
      });
    } finally {
      await small.close();
    }
  },
};
