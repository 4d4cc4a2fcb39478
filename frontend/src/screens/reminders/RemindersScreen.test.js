// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';

import { calls, deferredCall } from '../../lib/deferredCalls.js';

vi.mock('../../lib/backend.js', () => ({
  errorText: String,
  PatientService: { FindPatients: deferredCall('FindPatients') },
  MedicationService: { GetMedicationsByPatient: deferredCall('GetMedicationsByPatient') },
  NotificationService: { TestAlarm: deferredCall('TestAlarm') },
  ReminderService: {
    GetRemindersPage: deferredCall('GetRemindersPage'),
    ToggleReminder: deferredCall('ToggleReminder'),
    DeleteReminder: deferredCall('DeleteReminder'),
    SaveReminder: deferredCall('SaveReminder'),
  },
}));

// The list's end comes into view when the test says so.
const observers = new Set();
class FakeIntersectionObserver {
  constructor(callback) {
    this.callback = callback;
  }
  observe(element) {
    this.element = element;
    observers.add(this);
  }
  disconnect() {
    observers.delete(this);
  }
}
function scrollToEnd() {
  for (const o of [...observers]) o.callback([{ isIntersecting: true, target: o.element }]);
  flushSync();
}

const { default: RemindersScreen } = await import('./RemindersScreen.svelte');

const pending = (name) => calls.filter((c) => c.name === name);
const pages = () => pending('GetRemindersPage');
const reminder = (id) => ({ id, title: `R${id}`, reminder_time: '08:00', repeat_pattern: 'daily', is_active: true, patient_name: 'Ada Obi' });
const range = (from, to) => Array.from({ length: to - from }, (_, i) => reminder(from + i + 1));
const titles = () => [...document.querySelectorAll('.reminder-card .card-title')].map((e) => e.textContent.trim());
const patient = (id, first) => ({ id, first_name: first, last_name: 'Test' });

async function settle() {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
}

let component;
beforeEach(() => {
  calls.length = 0;
  observers.clear();
  globalThis.IntersectionObserver = FakeIntersectionObserver;
  vi.spyOn(console, 'error').mockImplementation(() => {});
  component = mount(RemindersScreen, { target: document.body });
  flushSync();
});

afterEach(() => {
  unmount(component);
  document.body.innerHTML = '';
  delete globalThis.IntersectionObserver;
  vi.restoreAllMocks();
});

describe('RemindersScreen', () => {
  it('asks a page at a time as the end comes into view, in the order served, up to the last short page', async () => {
    expect(pages().map((c) => c.args)).toEqual([[0, 20]]);
    pages()[0].resolve({ total: 90, entries: range(0, 20) });
    await settle();
    expect(titles()).toHaveLength(20);
    expect(document.querySelector('.list-end')).not.toBeNull();

    scrollToEnd();
    scrollToEnd(); // a second sight of the end while the page is out asks nothing more
    expect(pages().map((c) => c.args)).toEqual([[0, 20], [20, 60]]);
    pages()[1].resolve({ total: 90, entries: range(20, 80) });
    await settle();
    scrollToEnd();
    expect(pages()[2].args).toEqual([80, 60]);
    pages()[2].resolve({ total: 90, entries: range(80, 90) });
    await settle();
    expect(titles()).toEqual(range(0, 90).map((r) => r.title));
    expect(document.querySelector('.list-end')).toBeNull();
    scrollToEnd();
    expect(pages()).toHaveLength(3);
  });

  it('ends the list at a page that comes back empty, and draws no card twice when the list moved', async () => {
    pages()[0].resolve({ total: 30, entries: range(0, 20) });
    await settle();
    scrollToEnd();
    // A reminder added meanwhile moved the list by one: the 20th comes again.
    pages()[1].resolve({ total: 31, entries: range(19, 31) });
    await settle();
    expect(titles()).toEqual(range(0, 31).map((r) => r.title));
    expect(document.querySelector('.list-end')).toBeNull();

    unmount(component);
    document.body.innerHTML = '';
    calls.length = 0;
    component = mount(RemindersScreen, { target: document.body });
    flushSync();
    pages()[0].resolve({ total: 200, entries: range(0, 20) });
    await settle();
    scrollToEnd();
    pages()[1].resolve({ total: 20, entries: null }); // the rest deleted elsewhere
    await settle();
    expect(titles()).toHaveLength(20);
    expect(document.querySelector('.list-end')).toBeNull();
  });

  it('says so when the next page fails, and tries again on request', async () => {
    pages()[0].resolve({ total: 21, entries: range(0, 20) });
    await settle();
    scrollToEnd();
    pages()[1].reject('database is locked');
    await settle();
    expect(document.querySelector('.list-end [role="alert"]').textContent).toBe('The next reminders could not be loaded.');
    scrollToEnd();
    expect(pages()).toHaveLength(2); // no retry loop while the failure shows
    document.querySelector('.list-end button').click();
    flushSync();
    expect(pages()[2].args).toEqual([20, 60]);
    pages()[2].resolve({ total: 21, entries: range(20, 21) });
    await settle();
    expect(titles()).toHaveLength(21);
  });

  it('an empty store shows the empty state and asks for no second page', async () => {
    pages()[0].resolve({ total: 0, entries: null });
    await settle();
    expect(document.querySelector('.empty h2').textContent).toBe('No reminders');
    scrollToEnd();
    expect(pages()).toHaveLength(1);
  });

  it("the add dialog's patient choice comes from the finder; an answer to text since changed is never drawn", async () => {
    pages()[0].resolve({ total: 0, entries: null });
    await settle();
    document.querySelector('.empty .btn').click();
    flushSync();
    const finds = () => pending('FindPatients');
    expect(finds().map((c) => c.args[0])).toEqual([{ text: '', sort: 'name', page_size: 50, page: 1 }]);
    const options = () => [...document.querySelectorAll('#reminder-patient option')].map((o) => o.textContent.trim());
    const box = document.querySelector('input[type="search"]');
    const type = (text) => {
      box.value = text;
      box.dispatchEvent(new Event('input', { bubbles: true }));
      flushSync();
    };
    type('a');
    type('ad');
    expect(finds()).toHaveLength(1); // one search out at a time
    finds()[0].resolve({ total: 50000, rows: [patient(1, 'Bola'), patient(2, 'Chi')] });
    await settle();
    expect(options()).toEqual(['Select patient...']); // answers "", not "ad"
    expect(finds()[1].args[0].text).toBe('ad');
    type('ada');
    finds()[1].resolve({ total: 2, rows: [patient(3, 'Adaeze'), patient(4, 'Ada')] });
    await settle();
    expect(options()).toEqual(['Select patient...']); // answers "ad", not "ada"
    finds()[2].resolve({ total: 1, rows: [patient(4, 'Ada')] });
    await settle();
    expect(options()).toEqual(['Select patient...', 'Ada Test']);
    expect(document.querySelector('#reminder-patient-hint').textContent).toBe('1 patient found.');

    // The patient chosen stays offered while another search shows others.
    const select = document.getElementById('reminder-patient');
    select.value = '4';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    expect(pending('GetMedicationsByPatient').map((c) => c.args)).toEqual([[4]]);
    type('');
    finds()[3].resolve({ total: 50000, rows: [patient(1, 'Bola'), patient(2, 'Chi')] });
    await settle();
    expect(options()).toEqual(['Select patient...', 'Ada Test', 'Bola Test', 'Chi Test']);
    expect(select.value).toBe('4');
    expect(document.querySelector('#reminder-patient-hint').textContent).toBe('Showing the first 2 of 50,000: search to narrow.');
  });
});
