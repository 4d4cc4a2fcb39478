// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';

import { calls, deferredCall } from '../../lib/deferredCalls.js';

vi.mock('../../lib/backend.js', () => ({
  errorText: String,
  on: () => () => {},
  PatientService: { GetPatientCount: deferredCall('GetPatientCount') },
  MedicationService: { GetActiveMedicationCount: deferredCall('GetActiveMedicationCount') },
  ReminderService: {
    GetActiveReminderCount: deferredCall('GetActiveReminderCount'),
    GetUpcomingReminders: deferredCall('GetUpcomingReminders'),
  },
  SyncService: { CheckNetwork: deferredCall('CheckNetwork') },
  CallService: {
    GetTodaysCallsPage: deferredCall('GetTodaysCallsPage'),
    GetLateList: deferredCall('GetLateList'),
  },
  AuthService: { GetLocalRecords: deferredCall('GetLocalRecords') },
}));

const { default: DashboardScreen } = await import('./DashboardScreen.svelte');

const call = (name) => calls.find((c) => c.name === name);
const figure = (key) => document.querySelector(`[data-stat="${key}"]`)?.textContent.trim() ?? null;

async function settle() {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
}

let component;
beforeEach(() => {
  calls.length = 0;
  vi.spyOn(console, 'error').mockImplementation(() => {});
  component = mount(DashboardScreen, { target: document.body });
  flushSync();
});

afterEach(() => {
  unmount(component);
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

describe('DashboardScreen', () => {
  it('asks for every figure and the calls card at once, and draws each as it comes', async () => {
    expect(calls.map((c) => c.name).sort()).toEqual(
      [
        'CheckNetwork',
        'GetActiveMedicationCount',
        'GetActiveReminderCount',
        'GetLateList',
        'GetLocalRecords',
        'GetPatientCount',
        'GetTodaysCallsPage',
        'GetUpcomingReminders',
      ].sort(),
    );
    call('GetTodaysCallsPage').resolve({ total: 2000, entries: [] });
    call('GetPatientCount').resolve(50000);
    await settle();
    expect(figure('patients')).toBe('50000');
    expect(figure('calls')).toBe('2000');
    expect(figure('medications')).toBeNull(); // still out: not drawn as 0
  });

  it('one failing call blanks its own figure only', async () => {
    call('GetPatientCount').resolve(12);
    call('GetActiveMedicationCount').resolve(30);
    call('GetActiveReminderCount').reject('database is locked');
    call('CheckNetwork').resolve(true);
    call('GetUpcomingReminders').resolve([
      { id: 1, title: 'Evening dose', reminder_time: '18:00', repeat_pattern: 'daily', next_due: '2099-01-01', patient_name: 'Ada Obi' },
    ]);
    await settle();
    expect(['patients', 'medications', 'reminders', 'network'].map(figure)).toEqual(['12', '30', '—could not be loaded', 'Online']);
    expect(document.querySelector('[data-stat="reminders"]').title).toBe('Could not be loaded: database is locked');
    expect(document.querySelectorAll('.reminder-row')).toHaveLength(1);

    unmount(component);
    document.body.innerHTML = '';
    calls.length = 0;
    component = mount(DashboardScreen, { target: document.body });
    flushSync();
    call('GetUpcomingReminders').reject('boom');
    call('CheckNetwork').reject('boom');
    call('GetPatientCount').resolve(12);
    await settle();
    expect(figure('patients')).toBe('12');
    expect(figure('network')).toBe('—could not be loaded');
    expect(document.querySelector('.upcoming-failed').textContent).toBe('Upcoming reminders could not be loaded.');
  });
});
