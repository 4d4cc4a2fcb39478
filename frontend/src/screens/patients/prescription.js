// The prescription item builder's rules and the new-patient request, kept apart from the
// components so they can be tested on their own.

export const PHONE_PREFIX = '+234';

// Form types in the order shown. The value is what is stored and sent; "syrup" is the one
// value in lower case, which the back-end recognises to write the amount in millilitres.
// `icon` names the app's own line icon (components/Icon.svelte); `one` and `many` are the
// unit as a pharmacist writes an amount of it ("1 tablet", "30 tablets", "200 ml").
export const FORM_TYPES = [
  { value: 'Tablet', label: 'Tablet', icon: 'tablet', unit: 'tablet(s)', one: 'tablet', many: 'tablets' },
  { value: 'Capsule', label: 'Capsule', icon: 'capsule', unit: 'capsule(s)', one: 'capsule', many: 'capsules' },
  { value: 'syrup', label: 'Syrup', icon: 'bottle', unit: 'ml', one: 'ml', many: 'ml' },
  { value: 'Injection', label: 'Injection', icon: 'syringe', unit: 'unit(s)', one: 'unit', many: 'units' },
  { value: 'Drop', label: 'Drops', icon: 'drop', unit: 'drop(s)', one: 'drop', many: 'drops' },
];

// Frequencies in the order of the choice list; `perDay` drives the duration rule ("week"
// for one dose a week, null where the duration is not computed).
export const FREQUENCIES = [
  { label: 'Once Daily', value: 'Once daily', perDay: 1 },
  { label: 'Twice Daily', value: 'Twice daily', perDay: 2 },
  { label: 'Three Times Daily', value: 'Three times daily', perDay: 3 },
  { label: 'Four Times Daily', value: 'Four times daily', perDay: 4 },
  { label: 'Every 6 Hours', value: 'Every 6 hours', perDay: 4 },
  { label: 'Every 8 Hours', value: 'Every 8 hours', perDay: 3 },
  { label: 'Every 12 Hours', value: 'Every 12 hours', perDay: 2 },
  { label: 'Weekly', value: 'Weekly', perDay: 'week' },
  { label: 'As Needed', value: 'As needed', perDay: null },
];

export const GENDERS = ['Unspecified', 'Male', 'Female'];

export function unitLabel(formType) {
  return FORM_TYPES.find((t) => t.value === formType)?.unit ?? 'unit(s)';
}

// Tablets and capsules may be counted in cards (strips) instead of a total quantity.
export function allowsPackaging(formType) {
  return formType === 'Tablet' || formType === 'Capsule';
}

export function initialBuilder() {
  return {
    name: '',
    startDate: '',
    quantity: 1,
    formType: 'Tablet',
    usePackaging: false,
    cards: 0,
    itemsPerCard: 0,
    frequency: '',
    duration: 30,
    refillable: false,
  };
}

export function initialPatientForm() {
  return {
    fullName: '',
    phoneDigits: '',
    gender: 'Unspecified',
    caregiverOn: false,
    caregiverName: '',
    caregiverPhone: '',
    relationship: '',
    caregiverGender: 'Unspecified',
    medicationOn: false,
    items: [],
    builder: initialBuilder(),
    processing: false,
  };
}

// A number field holds a number, or null once the user has cleared it.
function numberOrZero(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

// The duration that follows from the builder's quantity, packaging and frequency; the
// current duration when the rule has nothing to say (no units, no frequency, "As needed").
// Called when one of those inputs changes, never when the duration itself is edited.
export function ruleDuration(builder) {
  const units =
    builder.usePackaging && allowsPackaging(builder.formType)
      ? numberOrZero(builder.cards) * numberOrZero(builder.itemsPerCard)
      : numberOrZero(builder.quantity);
  const frequency = FREQUENCIES.find((f) => f.value === builder.frequency);
  if (!(units > 0) || !frequency || frequency.perDay === null) return builder.duration;
  if (frequency.perDay === 'week') return units * 7;
  return Math.ceil(units / frequency.perDay);
}

// Catalogue names are lower-cased once per catalogue, not on every keystroke.
const lowered = new WeakMap();
export const MAX_SUGGESTIONS = 100;

// Catalogue names containing the typed text, ignoring letter case, in catalogue order,
// at most the first 100; none for an empty text.
export function suggestions(catalogue, text) {
  if (!text || !Array.isArray(catalogue)) return [];
  let lower = lowered.get(catalogue);
  if (!lower) {
    lower = catalogue.map((name) => String(name).toLowerCase());
    lowered.set(catalogue, lower);
  }
  const needle = text.toLowerCase();
  const found = [];
  for (let i = 0; i < lower.length && found.length < MAX_SUGGESTIONS; i++) {
    if (lower[i].includes(needle)) found.push(catalogue[i]);
  }
  return found;
}

// The builder's values as they stand, for the list of added items. The card counts are
// kept even while packaging is off, and the quantity even while it is hidden.
export function itemFromBuilder(builder) {
  const { name, startDate, quantity, cards, itemsPerCard, formType, frequency, duration, refillable } = builder;
  return { name, startDate, quantity, cards, itemsPerCard, formType, frequency, duration, refillable };
}

export function builderIsFilled(builder) {
  return builder.name !== '' && builder.frequency !== '';
}

const counted = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// An amount of a form type as written on a prescription: "30 capsules", "1 tablet",
// "200 ml", "3 cards of 10 tablets (30 tablets)"; '' without a count.
export function amountText(item) {
  const type = FORM_TYPES.find((t) => t.value === item.formType) ?? { one: 'unit', many: 'units' };
  const cards = numberOrZero(item.cards);
  const perCard = numberOrZero(item.itemsPerCard);
  if (cards > 0 && perCard > 0) {
    return `${counted(cards, 'card', 'cards')} of ${counted(perCard, type.one, type.many)} (${counted(cards * perCard, type.one, type.many)})`;
  }
  const quantity = numberOrZero(item.quantity);
  return quantity > 0 ? counted(quantity, type.one, type.many) : '';
}

// One prescribed item as a pharmacist writes it: "Amoxicillin 500 mg — three times daily,
// 30 capsules, 10 days"; the parts not known are left out.
export function prescriptionLine(item) {
  const duration = numberOrZero(item.duration);
  const parts = [
    (item.frequency ?? '').toLowerCase(),
    amountText(item),
    duration > 0 ? counted(duration, 'day', 'days') : '',
  ].filter(Boolean);
  return parts.length ? `${item.name} \u2014 ${parts.join(', ')}` : (item.name ?? '');
}

// "three times daily, 30 capsules, 10 days" for an added item's card (the name is its title).
export function itemSummary(item) {
  const line = prescriptionLine({ ...item, name: '' });
  return line.replace(/^ \u2014 /, '');
}

// A stored medication's amount as the back-end wrote it ("30 Tablets", "100ml Syrup", or
// the dose as given) in the same words: "30 tablets", "100 ml".
export function dosageText(dosage) {
  const text = dosage ?? '';
  const syrup = /^(\d+)ml Syrup$/.exec(text);
  if (syrup) return `${syrup[1]} ml`;
  const m = /^(\d+) (Tablet|Capsule|Injection|Drop)s?$/.exec(text);
  if (!m) return text;
  const type = FORM_TYPES.find((t) => t.value === m[2]);
  return counted(Number(m[1]), type.one, type.many);
}

// A stored medication as one line: frequency, amount and length of the course.
export function medicationLine(medication) {
  const duration = numberOrZero(medication.duration);
  return [
    (medication.frequency ?? '').toLowerCase(),
    dosageText(medication.dosage),
    duration > 0 ? counted(duration, 'day', 'days') : '',
  ]
    .filter(Boolean)
    .join(', ');
}

// The phone a registration or an edit sends: as typed. The back-end puts every number in one
// form, the pharmacy's country code (the prefix shown) before a national number.
export function patientPhone(digits) {
  return digits;
}

// Counts travel as whole numbers: the whole part of the value, 0 for a cleared field.
export function wholeNumber(value) {
  return typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) || 0 : 0;
}

export function wireItem(item) {
  return {
    medication_name: item.name,
    dose: '',
    start_date: item.startDate ?? '',
    frequency: item.frequency,
    duration: wholeNumber(item.duration),
    is_refillable: Boolean(item.refillable),
    quantity: wholeNumber(item.quantity),
    form_type: item.formType,
    cards: wholeNumber(item.cards),
    items_per_card: wholeNumber(item.itemsPerCard),
  };
}

// The first check the form fails, as the notice message, or null when it may be sent.
export function patientFormProblem(form) {
  if (form.fullName === '' || form.phoneDigits === '') return 'Name and phone are required for the patient.';
  if (form.caregiverOn && form.caregiverName === '') return 'Caregiver name is required if caregiver section is enabled.';
  if (form.medicationOn && form.items.length === 0 && !builderIsFilled(form.builder)) {
    return 'You enabled medication. Please add at least one medication or disable the section.';
  }
  return null;
}

// The CreateFullPatient request: the added items, then the builder as one more item when it
// holds a name and a frequency.
export function patientRequest(form) {
  const items = [];
  if (form.medicationOn) {
    items.push(...form.items);
    if (builderIsFilled(form.builder)) items.push(itemFromBuilder(form.builder));
  }
  return {
    name: form.fullName,
    phone_number: patientPhone(form.phoneDigits),
    gender: form.gender,
    caregiver: form.caregiverOn
      ? {
          name: form.caregiverName,
          phone_number: form.caregiverPhone,
          gender: form.caregiverGender,
          relationship: form.relationship,
        }
      : null,
    medication: items.length > 0 ? { prescribed_by: '', items: items.map(wireItem), interactions: [] } : null,
  };
}

// The detail screen's single-item MedicationInput.
export function medicationInput(builder, prescriber) {
  return { prescribed_by: prescriber, items: [wireItem(itemFromBuilder(builder))], interactions: [] };
}
