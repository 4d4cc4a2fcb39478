// @vitest-environment jsdom
// Each screen, as it opens, asks for exactly what is asked for ahead of it (firstCalls.js),
// arguments included: a list that drifted from its screen would only ask everything twice.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';

const calls = [];
vi.mock('../lib/backend.js', () => {
  const service = (name) =>
    new Proxy(
      {},
      {
        get: (_, op) => (...args) => {
          calls.push([`${name}.${String(op)}`, args]);
          return new Promise(() => {});
        },
      },
    );
  const services = ['Auth', 'Call', 'Medication', 'Notification', 'Patient', 'Reminder', 'Sync', 'Update'];
  return {
    errorText: String,
    on: () => () => {},
    prefetch: () => new Promise(() => {}),
    ...Object.fromEntries(services.map((s) => [`${s}Service`, service(`${s}Service`)])),
  };
});

const { screenFirstCalls } = await import('./firstCalls.js');
const screens = {
  dashboard: (await import('./dashboard/DashboardScreen.svelte')).default,
  patientDetail: (await import('./patients/PatientDetailScreen.svelte')).default,
  reminders: (await import('./reminders/RemindersScreen.svelte')).default,
  sync: (await import('./sync/SyncScreen.svelte')).default,
  settings: (await import('./settings/SettingsScreen.svelte')).default,
};

const asked = (list) => list.map(([op, args]) => `${op} ${JSON.stringify(args)}`).sort();
let component;
afterEach(() => {
  if (component) unmount(component);
  component = null;
  document.body.innerHTML = '';
  calls.length = 0;
});

describe('the calls asked for ahead of a screen', () => {
  it.each([
    ['dashboard', {}],
    ['patientDetail', { id: '17' }],
    ['patientDetail', { id: 'x' }],
    ['reminders', {}],
    ['sync', {}],
    ['settings', {}],
  ])('are what %s asks for as it opens (%o)', async (name, params) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    component = mount(screens[name], { target: document.body, props: { params, query: '' } });
    flushSync();
    for (let i = 0; i < 3; i++) await tick();
    expect(asked(calls)).toEqual(asked(screenFirstCalls[name](params)));
  });
});
