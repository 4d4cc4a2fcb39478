// The rules of recording a call's outcome, of the day's call list and of a patient's contact
// history, as plain values and pure functions (the call-outcome picker, the dashboard and the
// patient detail screen draw them).
import { writable } from 'svelte/store';
import { errorText } from './backend.js';
import { formatStamp, formatTime12 } from './time.js';

export const OUTCOMES = ['Reached', 'No answer', 'Call back later', 'Wrong number'];

export const NOTE_LIMIT = 500;

// Ring-again choices, in the order shown. "at" asks for a time of day beside it.
export const RECALL_CHOICES = [
  { value: '', label: 'Not again today' },
  { value: '30m', label: 'In 30 minutes' },
  { value: '2h', label: 'In 2 hours' },
  { value: 'at', label: 'At a time\u2026' },
];

// Only a call that did not get through can ring again, and only for a reminder.
export function canRingAgain(outcome, reminderId) {
  return (outcome === 'No answer' || outcome === 'Call back later') && reminderId > 0;
}

// The choice's value for RecordCallOutcome: "", "30m", "2h" or the "HH:MM" typed.
export function recallValue(choice, time) {
  return choice === 'at' ? (time ?? '') : choice;
}

// The request for CallService.RecordCallOutcome; the ring-again choice is sent only where
// it applies, so a choice left over from another outcome never rings.
export function outcomeRequest({ patientId, reminderId, outcome, note, choice, time }) {
  const reminder = reminderId > 0 ? reminderId : 0;
  return {
    patient_id: patientId,
    reminder_id: reminder,
    outcome,
    note: (note ?? '').trim(),
    recall: canRingAgain(outcome, reminder) ? recallValue(choice, time) : '',
  };
}

// Whether the picker's state can be saved: an outcome, a note within the limit, and a time
// when "At a time…" is chosen.
export function canSave({ outcome, note, reminderId, choice, time }) {
  if (!OUTCOMES.includes(outcome)) return false;
  if ((note ?? '').trim().length > NOTE_LIMIT) return false;
  return !(canRingAgain(outcome, reminderId) && choice === 'at' && !/^\d{2}:\d{2}$/.test(time ?? ''));
}

// A suggestion for "At a time…": one hour from now, on the next five minutes; "" when that
// is no longer today.
export function suggestedRecallTime(now = new Date()) {
  const later = new Date(now.getTime() + 60 * 60 * 1000);
  const minutes = later.getHours() * 60 + Math.ceil(later.getMinutes() / 5) * 5;
  if (later.getDate() !== now.getDate() || minutes >= 24 * 60) return '';
  return `${String(Math.floor(minutes / 60)).padStart(2, '0')}:${String(minutes % 60).padStart(2, '0')}`;
}

// The confirmation's text for a saved outcome.
export function savedMessage(record, patientName = '') {
  const who = patientName ? `${patientName}: ` : '';
  const again = record?.recall_at ? ` \u2014 rings again ${formatStamp(record.recall_at)}` : '';
  return `${who}${record?.outcome ?? ''}${again}`;
}

// The refusal of a reveal as the pharmacist reads it: a wrong code in the app's words, with
// the tries left before a wait once the back-end counts them down (a "refused" error,
// "invalid security code: 2 tries left before a wait of 60 seconds"), anything else (the
// wait after too many wrong codes above all) as the back-end said it.
export function isWrongCode(err) {
  return err?.kind === 'wrong_code' || err?.kind === 'refused';
}

export function refusalText(err) {
  const text = errorText(err);
  if (err?.kind === 'refused') {
    const at = text.indexOf(': ');
    const rest = at < 0 ? '' : text.slice(at + 2);
    if (rest !== '') return `Security code is incorrect. ${rest.charAt(0).toUpperCase()}${rest.slice(1)}.`;
  }
  if (isWrongCode(err) || text === '') return 'Security code is incorrect.';
  return text;
}

// One row of the contact history: { kind, title, detail, when, who, tone }.
export function historyRow(entry, now = new Date()) {
  const when = formatStamp(entry?.at ?? '', now);
  const who = entry?.account_email ?? '';
  if (entry?.kind === 'reveal') {
    const place = entry.screen ? ` \u2014 ${entry.screen}` : '';
    // Whose number: the patient's own unless the row says the caregiver's.
    const whose = entry.whose === 'caregiver' ? "Caregiver's phone" : 'Phone';
    return entry.succeeded
      ? { kind: 'reveal', title: `${whose} revealed${place}`, detail: '', when, who, tone: 'neutral' }
      : {
          kind: 'reveal',
          title: `${entry.whose === 'caregiver' ? "Caregiver's phone: reveal" : 'Reveal'} refused${place}`,
          // The attempts one lock-out refused are one entry with their count.
          detail: (entry.detail || 'invalid security code') + (entry.attempts > 1 ? ` (${entry.attempts} attempts)` : ''),
          when,
          who,
          tone: 'error',
        };
  }
  const again = entry?.recall_at ? `Rings again ${formatStamp(entry.recall_at, now)}` : '';
  const tones = { Reached: 'success', 'Wrong number': 'error' };
  return {
    kind: 'call',
    title: entry?.outcome ?? '',
    detail: [entry?.detail ?? '', entry?.note ?? '', again].filter(Boolean).join(' \u00b7 '),
    when,
    who,
    tone: tones[entry?.outcome] ?? 'warning',
  };
}

// The status of a row of today's calls: "Not called yet", or the last outcome and when it
// rings again.
export function todaysCallStatus(call, now = new Date()) {
  const last = call?.last_outcome || 'Not called yet';
  return call?.recall_at ? `${last} \u00b7 again ${formatStamp(call.recall_at, now).replace(/^Today, /, '')}` : last;
}

// What the call is about: the reminder's title, and the medication when the title does not
// name it already.
export function callSubject(call) {
  const title = call?.title ?? '';
  const medication = call?.medication_name ?? '';
  if (!medication || title.toLowerCase().includes(medication.toLowerCase())) return title;
  return title ? `${title} · ${medication}` : medication;
}

export function dueTime(call) {
  return formatTime12(call?.reminder_time ?? '');
}

// Bumped whenever an outcome is saved, so the day's call list and the histories on screen
// load again.
export const CallsChangedStore = writable(0);

export function callsChanged() {
  CallsChangedStore.update((n) => n + 1);
}
