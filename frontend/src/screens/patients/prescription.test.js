import { describe, expect, it } from 'vitest';
import {
  initialBuilder,
  initialPatientForm,
  itemFromBuilder,
  itemSummary,
  prescriptionLine,
  dosageText,
  medicationLine,
  medicationInput,
  patientFormProblem,
  patientRequest,
  ruleDuration,
  suggestions,
  unitLabel,
} from './prescription.js';

const builder = (values) => ({ ...initialBuilder(), ...values });

describe('the duration rule', () => {
  it.each([
    ['quantity 1, once daily (replaces the initial 30)', { quantity: 1, frequency: 'Once daily' }, 1],
    ['3 cards of 10 tablets, twice daily', { usePackaging: true, cards: 3, itemsPerCard: 10, frequency: 'Twice daily' }, 15],
    ['3 cards of 10 tablets, every 8 hours', { usePackaging: true, cards: 3, itemsPerCard: 10, frequency: 'Every 8 hours' }, 10],
    ['4 capsules weekly', { formType: 'Capsule', quantity: 4, frequency: 'Weekly' }, 28],
    ['30 ml of syrup three times daily', { formType: 'syrup', quantity: 30, frequency: 'Three times daily' }, 10],
    ['rounds up: 7 every 6 hours', { quantity: 7, frequency: 'Every 6 hours' }, 2],
    ['every 12 hours counts 2 a day', { quantity: 5, frequency: 'Every 12 hours' }, 3],
    ['four times daily', { quantity: 9, frequency: 'Four times daily' }, 3],
    ['as needed keeps the duration', { quantity: 10, frequency: 'As needed', duration: 10 }, 10],
    ['no frequency keeps the duration', { quantity: 10, frequency: '' }, 30],
    ['a cleared quantity changes nothing', { quantity: null, frequency: 'Once daily', duration: 12 }, 12],
    ['quantity 0 changes nothing', { quantity: 0, frequency: 'Once daily', duration: 12 }, 12],
    ['packaging with a cleared card count changes nothing', { usePackaging: true, cards: null, itemsPerCard: 10, frequency: 'Once daily' }, 30],
    ['packaging is ignored for syrup: the quantity counts', { formType: 'syrup', usePackaging: true, cards: 3, itemsPerCard: 10, quantity: 4, frequency: 'Once daily' }, 4],
    ['packaging off: the quantity counts, not the cards', { usePackaging: false, cards: 3, itemsPerCard: 10, quantity: 5, frequency: 'Once daily' }, 5],
  ])('%s', (_, values, expected) => {
    expect(ruleDuration(builder(values))).toBe(expected);
  });

  it('"As needed" after "Once daily" keeps the value computed for "Once daily"', () => {
    const b = builder({ quantity: 14, frequency: 'Once daily' });
    b.duration = ruleDuration(b);
    b.frequency = 'As needed';
    b.duration = ruleDuration(b);
    expect(b.duration).toBe(14);
  });
});

describe('catalogue suggestions', () => {
  const catalogue = ['PARACETAMOL 500MG TAB', 'AMOXICILLIN 500MG CAP', 'Paracetamol Syrup', 'IBUPROFEN 400MG TAB', 'CETAMOL  DROPS'];

  it.each([
    ['', []],
    ['cetamol', ['PARACETAMOL 500MG TAB', 'Paracetamol Syrup', 'CETAMOL  DROPS']],
    ['500MG', ['PARACETAMOL 500MG TAB', 'AMOXICILLIN 500MG CAP']],
    ['mol  d', ['CETAMOL  DROPS']],
    ['aspirin', []],
  ])('%j gives %j (contains, any case, catalogue order)', (text, expected) => {
    expect(suggestions(catalogue, text)).toEqual(expected);
  });

  it('gives at most the first 100 names', () => {
    const many = Array.from({ length: 250 }, (_, i) => `TAB ${i}`);
    const found = suggestions(many, 'tab');
    expect(found).toHaveLength(100);
    expect(found[0]).toBe('TAB 0');
    expect(found[99]).toBe('TAB 99');
  });

  it('a catalogue that failed to load gives none', () => {
    expect(suggestions([], 'tab')).toEqual([]);
    expect(suggestions(null, 'tab')).toEqual([]);
  });
});

describe('form types', () => {
  it.each([
    ['Tablet', 'tablet(s)'],
    ['Capsule', 'capsule(s)'],
    ['syrup', 'ml'],
    ['Injection', 'unit(s)'],
    ['Drop', 'drop(s)'],
    ['Syrup', 'unit(s)'],
  ])('%s is counted in %s', (value, unit) => {
    expect(unitLabel(value)).toBe(unit);
  });

  // The item as a pharmacist writes it, for every form type and for one and many units.
  const item = (formType, quantity, more = {}) => ({
    name: 'Amoxicillin 500 mg',
    frequency: 'Three times daily',
    formType,
    quantity,
    cards: 0,
    itemsPerCard: 0,
    duration: 10,
    ...more,
  });
  it.each([
    [item('Capsule', 30), 'Amoxicillin 500 mg \u2014 three times daily, 30 capsules, 10 days'],
    [item('Tablet', 1, { duration: 1 }), 'Amoxicillin 500 mg \u2014 three times daily, 1 tablet, 1 day'],
    [item('syrup', 200), 'Amoxicillin 500 mg \u2014 three times daily, 200 ml, 10 days'],
    [item('Injection', 2), 'Amoxicillin 500 mg \u2014 three times daily, 2 units, 10 days'],
    [item('Drop', 1), 'Amoxicillin 500 mg \u2014 three times daily, 1 drop, 10 days'],
    [item('Tablet', 5, { cards: 3, itemsPerCard: 10 }), 'Amoxicillin 500 mg \u2014 three times daily, 3 cards of 10 tablets (30 tablets), 10 days'],
    [item('Tablet', 0, { frequency: 'As needed', duration: 0 }), 'Amoxicillin 500 mg \u2014 as needed'],
    [item('Tablet', 0, { frequency: '', duration: 0 }), 'Amoxicillin 500 mg'],
  ])('item %# reads %j', (it, line) => {
    expect(prescriptionLine(it)).toBe(line);
    expect(itemSummary(it)).toBe(line.replace(/^Amoxicillin 500 mg( \u2014 )?/, ''));
  });

  it.each([
    ['30 Tablets', 'three times daily', '30 tablets'],
    ['1 Capsule', 'three times daily', '1 capsule'],
    ['100ml Syrup', 'three times daily', '100 ml'],
    ['2 puffs', 'three times daily', '2 puffs'],
  ])('a stored dosage %j reads %j', (dosage, frequency, amount) => {
    expect(dosageText(dosage)).toBe(amount);
    expect(medicationLine({ dosage, frequency: 'Three times daily', duration: 10 })).toBe(`${frequency}, ${amount}, 10 days`);
  });
});

function filledForm(values = {}) {
  return { ...initialPatientForm(), fullName: 'Ada Obi', phoneDigits: '8012345678', ...values };
}

describe('the new-patient request', () => {
  it('sends both phones as typed: the back-end gives a national number the country code', () => {
    const request = patientRequest(
      filledForm({
        gender: 'Female',
        caregiverOn: true,
        caregiverName: 'Chi Obi',
        caregiverPhone: '08012345678',
        relationship: 'Spouse',
        caregiverGender: 'Male',
      }),
    );
    expect(request).toEqual({
      name: 'Ada Obi',
      phone_number: '8012345678',
      gender: 'Female',
      caregiver: { name: 'Chi Obi', phone_number: '08012345678', gender: 'Male', relationship: 'Spouse' },
      medication: null,
    });
  });

  it('sends the name and phone digits exactly as typed', () => {
    const request = patientRequest(filledForm({ fullName: '  Mary Ann  Smith ', phoneDigits: ' 0801 234' }));
    expect(request.name).toBe('  Mary Ann  Smith ');
    expect(request.phone_number).toBe(' 0801 234');
  });

  it('hidden sections send nothing but keep their values', () => {
    const form = filledForm({
      caregiverOn: false,
      caregiverName: 'Kept',
      medicationOn: false,
      items: [itemFromBuilder(builder({ name: 'A', frequency: 'Once daily' }))],
    });
    const request = patientRequest(form);
    expect(request.caregiver).toBeNull();
    expect(request.medication).toBeNull();
    expect(form.caregiverName).toBe('Kept');
    expect(form.items).toHaveLength(1);
  });

  it('sends the builder as the one item when nothing was added', () => {
    const form = filledForm({ medicationOn: true, builder: builder({ name: 'AMOXIL 500MG CAP', frequency: 'Twice daily', quantity: 20, duration: 10 }) });
    expect(patientRequest(form).medication).toEqual({
      prescribed_by: '',
      items: [
        {
          medication_name: 'AMOXIL 500MG CAP',
          dose: '',
          start_date: '',
          frequency: 'Twice daily',
          duration: 10,
          is_refillable: false,
          quantity: 20,
          form_type: 'Tablet',
          cards: 0,
          items_per_card: 0,
        },
      ],
      interactions: [],
    });
  });

  it('two added items and an empty builder send exactly the two; a filled builder comes third', () => {
    const first = itemFromBuilder(builder({ name: 'A', frequency: 'Once daily', startDate: '2026-01-05' }));
    const second = itemFromBuilder(builder({ name: 'B', frequency: 'Weekly', formType: 'Drop', refillable: true }));
    const form = filledForm({ medicationOn: true, items: [first, second] });
    expect(patientRequest(form).medication.items.map((i) => [i.medication_name, i.form_type, i.start_date, i.is_refillable])).toEqual([
      ['A', 'Tablet', '2026-01-05', false],
      ['B', 'Drop', '', true],
    ]);
    form.builder = builder({ name: 'C', frequency: '' });
    expect(patientRequest(form).medication.items).toHaveLength(2);
    form.builder = builder({ name: 'C', frequency: 'As needed' });
    expect(patientRequest(form).medication.items.map((i) => i.medication_name)).toEqual(['A', 'B', 'C']);
  });

  it('sends counts as whole numbers, 0 for a cleared field', () => {
    const form = filledForm({
      medicationOn: true,
      builder: builder({ name: 'X', frequency: 'Once daily', quantity: 2.9, duration: null, cards: 3, itemsPerCard: Number.NaN }),
    });
    const [item] = patientRequest(form).medication.items;
    expect([item.quantity, item.duration, item.cards, item.items_per_card]).toEqual([2, 0, 3, 0]);
  });

  it('records the card counts while packaging is off and the quantity while it is hidden', () => {
    const item = itemFromBuilder(builder({ name: 'X', frequency: 'Once daily', usePackaging: false, cards: 3, itemsPerCard: 10, quantity: 5 }));
    expect([item.cards, item.itemsPerCard, item.quantity]).toEqual([3, 10, 5]);
    expect(itemSummary(item)).toBe('once daily, 3 cards of 10 tablets (30 tablets), 30 days');
  });

  it.each([
    ['no name', { fullName: '' }, 'Name and phone are required for the patient.'],
    ['no phone', { phoneDigits: '' }, 'Name and phone are required for the patient.'],
    ['caregiver on without a name', { caregiverOn: true }, 'Caregiver name is required if caregiver section is enabled.'],
    ['caregiver off without a name', { caregiverOn: false }, null],
    ['medication on, nothing added, empty builder', { medicationOn: true }, 'You enabled medication. Please add at least one medication or disable the section.'],
    ['medication on, builder without a frequency', { medicationOn: true, builder: builder({ name: 'A' }) }, 'You enabled medication. Please add at least one medication or disable the section.'],
    ['medication on, builder filled', { medicationOn: true, builder: builder({ name: 'A', frequency: 'Weekly' }) }, null],
    ['medication on, one item added', { medicationOn: true, items: [itemFromBuilder(builder({ name: 'A', frequency: 'Weekly' }))] }, null],
  ])('check: %s', (_, values, problem) => {
    expect(patientFormProblem(filledForm(values))).toBe(problem);
  });
});

describe('the detail screen medication input', () => {
  it('holds exactly one item and the prescriber as typed, empty included', () => {
    const b = builder({ name: 'Y', frequency: 'Every 8 hours', usePackaging: true, cards: 2, itemsPerCard: 10, duration: 7 });
    expect(medicationInput(b, '')).toMatchObject({ prescribed_by: '', interactions: [] });
    const input = medicationInput(b, 'Dr. Smith');
    expect(input.prescribed_by).toBe('Dr. Smith');
    expect(input.items).toEqual([
      {
        medication_name: 'Y',
        dose: '',
        start_date: '',
        frequency: 'Every 8 hours',
        duration: 7,
        is_refillable: false,
        quantity: 1,
        form_type: 'Tablet',
        cards: 2,
        items_per_card: 10,
      },
    ]);
  });
});
