// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';

let lists = [];
let loads = 0;
const listeners = new Map();
vi.mock('../../lib/backend.js', () => ({
  errorText: String,
  on: (name, fn) => {
    listeners.set(name, fn);
    return () => listeners.delete(name);
  },
  CallService: {
    GetTodaysCallsPage: async () => {
      loads += 1;
      const list = lists.shift() ?? null;
      return { total: list?.length ?? 0, entries: list };
    },
  },
}));

const { default: TodaysCallsCard } = await import('./TodaysCallsCard.svelte');
const { callsChanged } = await import('../../lib/calls.js');

const call = (id, name, outcome = '') => ({
  reminder_id: id,
  patient_id: id * 10,
  patient_name: name,
  medication_name: 'METFORMIN 500MG',
  title: 'Refill needed: Metformin 500mg',
  reminder_time: '08:00',
  due_at: '',
  last_outcome: outcome,
  recall_at: '',
});

async function settle() {
  for (let i = 0; i < 4; i++) await tick();
  flushSync();
}
const count = () => document.querySelector('[data-stat="calls"]').textContent;
const rows = () => [...document.querySelectorAll('.call-row')].map((r) => r.textContent.replace(/\s+/g, ' ').trim());

let component;
afterEach(() => {
  unmount(component);
  document.body.innerHTML = '';
});

describe('TodaysCallsCard', () => {
  it('lists the calls in the order received, opens a patient, and loads again after an outcome or an alarm', async () => {
    lists = [[call(1, 'Ada Obi'), call(2, 'Ben Eze', 'No answer')], null, [call(3, 'Chi Udo')]];
    loads = 0;
    component = mount(TodaysCallsCard, { target: document.body });
    await settle();
    expect(count()).toBe('2');
    expect(rows()).toEqual([
      '8:00 AM Ada Obi Refill needed: Metformin 500mg Not called yet',
      '8:00 AM Ben Eze Refill needed: Metformin 500mg No answer',
    ]);
    document.querySelectorAll('.call-row')[1].click();
    expect(window.location.hash).toBe('#/patients/20');

    callsChanged();
    await settle();
    expect(count()).toBe('0');
    expect(document.querySelector('.calls-empty').textContent).toMatch(/^No calls waiting/);

    // A check's alarms together give one load, once they are in.
    listeners.get('reminder:alarm')({ id: 3 });
    listeners.get('reminder:alarm')({ id: 4 });
    await new Promise((r) => setTimeout(r, 300));
    await settle();
    expect(rows()).toEqual(['8:00 AM Chi Udo Refill needed: Metformin 500mg Not called yet']);
    expect(loads).toBe(3);
  });
});
