// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';
import { get } from 'svelte/store';

const calls = [];
let reveal;
vi.mock('../lib/backend.js', () => ({
  errorText: (err) => (typeof err === 'string' ? err : String(err?.message ?? err)),
  on: () => () => {},
  PatientService: {
    RevealPhone: (...args) => {
      calls.push(['RevealPhone', ...args]);
      return reveal(...args);
    },
  },
  CallService: {
    RecordCallOutcome: async (request) => {
      calls.push(['RecordCallOutcome', request]);
      return request;
    },
    SnoozeReminder: async (id) => {
      calls.push(['SnoozeReminder', id]);
      return '2026-03-16T09:11:00+01:00';
    },
    GetTodaysCallsPage: async () => ({
      total: 1,
      entries: [
        { reminder_id: 7, patient_id: 70, patient_name: 'Ada Obi', medication_name: '', title: 'Evening dose', reminder_time: '18:00', due_at: '', last_outcome: '', recall_at: '' },
      ],
    }),
  },
}));

const { default: AlarmPanel } = await import('./AlarmPanel.svelte');
const { default: TodaysCallsCard } = await import('../screens/dashboard/TodaysCallsCard.svelte');
const { handleReminderAlarm } = await import('../lib/events.js');
const { AlarmQueueStore, AlarmStore, NoticeStore } = await import('../lib/stores.js');
const { forgetAudioContext } = await import('./alarmTone.js');
const { installFakeAudio } = await import('./fakeAudio.js');

const { alarmPayload: payload } = await import('./fakeAlarm.js');

async function settle() {
  for (let i = 0; i < 4; i++) await tick();
  flushSync();
}
const text = (selector) => document.querySelector(selector)?.textContent.replace(/\s+/g, ' ').trim() ?? null;
const button = (name) => [...document.querySelectorAll('.alarm-card button')].find((b) => b.textContent.trim() === name);
const buttons = () => [...document.querySelectorAll('.alarm-card button')].map((b) => b.textContent.trim());
const rows = () => [...document.querySelectorAll('.alarm-row')].map((r) => r.textContent.replace(/\s+/g, ' ').trim());
function type(input, value) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

let components = [];
beforeEach(() => {
  installFakeAudio();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  calls.length = 0;
  components = [mount(AlarmPanel, { target: document.body })];
});
afterEach(() => {
  for (const c of components) unmount(c);
  document.body.innerHTML = '';
  forgetAudioContext();
  NoticeStore.set([]);
  AlarmQueueStore.set([]);
  AlarmStore.set(null);
  vi.restoreAllMocks();
});

describe('AlarmPanel', () => {
  it('keeps the alarm being worked, its outcome and typed note, while two more arrive behind it', async () => {
    handleReminderAlarm(payload(1, 1));
    await settle();
    button('Record Outcome').click();
    flushSync();
    document.querySelector('input[value="No answer"]').click();
    type(document.querySelector('#alarm-call-note'), 'left a message');
    handleReminderAlarm(payload(2, 2));
    handleReminderAlarm(payload(3, 2));
    await settle();
    expect(text('.alarm-count')).toBe('1 of 3');
    expect(document.querySelector('input[value="No answer"]').checked).toBe(true);
    expect(document.querySelector('#alarm-call-note').value).toBe('left a message');
    expect(text('.alarm-instruction')).toBe('How did the call to Patient 1 go?');
    // Saved: the next one, the oldest waiting, comes up fresh.
    document.querySelector('form.call-outcome').dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle();
    expect(calls.at(-1)).toEqual(['RecordCallOutcome', expect.objectContaining({ patient_id: 10, reminder_id: 1, note: 'left a message' })]);
    expect(text('.alarm-count')).toBe('1 of 2');
    expect(rows()[1]).toBe('Patient Patient 2');
    expect(buttons()).toContain('Contact Patient');
  });

  it('shows the reminder\'s title, the medication only when there is one, and neutral advice', async () => {
    handleReminderAlarm(payload(4, 1, { title: 'Blood pressure check', medication_name: '' }));
    await settle();
    expect(rows()).toEqual(['Reminder Blood pressure check', 'Patient Patient 4', 'Time 9:00 AM', 'Action Required Reminder']);
    expect(text('.alarm-instruction')).toBe('A reminder set for this patient is due. Contact them about it.');
    expect(text('#alarm-panel-title')).toBe('Medication Reminder');
  });

  it('the test alarm says "Test", offers no reveal and no outcome, and calls nothing', async () => {
    handleReminderAlarm({ id: 0, title: 'Test Alarm \u2014 Refill Reminder', patient_id: 3, patient_name: 'Real Patient', medication_name: 'Amoxicillin 500mg', reminder_time: '09:05', repeat_pattern: 'daily', check: 1 });
    await settle();
    expect(text('#alarm-panel-title')).toBe('Test Alarm');
    expect(buttons()).toEqual(['×', 'Dismiss']);
    expect(document.body.textContent).not.toContain('Real Patient');
    button('Dismiss').click();
    await settle();
    expect(document.querySelector('.alarm-card')).toBeNull();
    expect(calls).toEqual([]);
  });

  it('a refused code is said once, under the field, with the tries left; the prompt goes once the number shows', async () => {
    const answers = ['invalid security code: 2 tries left before a wait of 60 seconds', '+447700900412'];
    reveal = async () => {
      const a = answers.shift();
      if (a.startsWith('+')) return a;
      throw Object.assign(new Error(a), { kind: 'refused' });
    };
    handleReminderAlarm(payload(5, 1));
    await settle();
    button('Contact Patient').click();
    flushSync();
    expect(text('.alarm-instruction')).toBe("Enter your security code to view Patient 5's phone number.");
    type(document.querySelector('#alarm-security-code'), '1111');
    document.querySelector('form.alarm-form').dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle();
    expect(text('#alarm-security-code-error')).toBe('Security code is incorrect. 2 tries left before a wait of 60 seconds.');
    expect(get(NoticeStore).filter((n) => n.type === 'error')).toEqual([]);
    type(document.querySelector('#alarm-security-code'), '4321');
    document.querySelector('form.alarm-form').dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle();
    expect(text('.phone-number')).toBe('+447700900412');
    expect(document.querySelector('.alarm-card').textContent).not.toContain('Enter your security code');
  });

  it('"Remind me in 10 minutes" rings again without an outcome and closes the alarm', async () => {
    handleReminderAlarm(payload(6, 1));
    await settle();
    button('Remind me in 10 minutes').click();
    await settle();
    expect(calls).toEqual([['SnoozeReminder', 6]]);
    expect(document.querySelector('.alarm-card')).toBeNull();
    expect(get(NoticeStore).map((n) => n.title)).toEqual(['Reminder set']);
  });

  it('"Call now" on a row of today\'s calls opens the panel for that reminder', async () => {
    components.push(mount(TodaysCallsCard, { target: document.body }));
    await settle();
    document.querySelector('.call-now').click();
    await settle();
    expect(rows()).toEqual(['Reminder Evening dose', 'Patient Ada Obi', 'Time 6:00 PM', 'Action Required Reminder']);
    button('Contact Patient').click();
    flushSync();
    expect(document.querySelector('#alarm-security-code')).not.toBeNull();
  });
});
