// @vitest-environment jsdom
// Moving between screens: the screen before stays until the new one's first calls are
// answered, and never more than a moment.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';

const pending = new Map(); // "Service.Op" -> resolve of the prefetched answer
vi.mock('./lib/backend.js', () => {
  const never = () => new Promise(() => {});
  const service = (name) =>
    new Proxy({}, { get: (_, op) => () => (`${name}.${String(op)}` === 'AuthService.GetCachedAuth' ? Promise.resolve({ is_logged_in: true, email: 'a@b.c' }) : never()) });
  const services = ['Auth', 'Call', 'Medication', 'Notification', 'Patient', 'Reminder', 'Sync', 'Update'];
  return {
    errorText: String,
    on: () => () => {},
    prefetch: (op) => new Promise((resolve) => pending.set(op, resolve)),
    ...Object.fromEntries(services.map((s) => [`${s}Service`, service(`${s}Service`)])),
  };
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const title = () => document.querySelector('.screen-title')?.textContent.trim();
async function settle() {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
}
async function go(hash) {
  window.location.hash = hash;
  window.dispatchEvent(new HashChangeEvent('hashchange'));
  await settle();
}

let app;
beforeAll(async () => {
  // jsdom has no observers of layout; the notice band and the lists only watch with them.
  globalThis.ResizeObserver ??= class { observe() {} unobserve() {} disconnect() {} };
  globalThis.IntersectionObserver ??= class { observe() {} unobserve() {} disconnect() {} };
  window.location.hash = '#/';
  const { default: App } = await import('./App.svelte');
  app = mount(App, { target: document.body });
  await sleep(200); // the first screen's wait, at most 120 ms
  await settle();
});
afterEach(() => pending.clear());

describe('App', () => {
  it('keeps the screen before until the new one has its first answers, then shows it', async () => {
    expect(title()).toBe('Dashboard');
    await go('#/sync');
    expect(title()).toBe('Dashboard');
    pending.get('SyncService.GetSyncStatus')({ last_status: '' });
    await settle();
    expect(title()).toBe('Data Sync');
  });

  it('opens the screen afresh when a move away from it is taken back before the other one shows', async () => {
    const before = document.querySelector('.screen-title');
    expect(before.textContent.trim()).toBe('Data Sync');
    await go('#/reminders');
    await go('#/sync');
    pending.get('SyncService.GetSyncStatus')({ last_status: '' });
    await settle();
    expect(title()).toBe('Data Sync');
    expect(document.querySelector('.screen-title')).not.toBe(before);
    await sleep(160); // the move to Reminders never shows
    await settle();
    expect(title()).toBe('Data Sync');
  });

  it('shows the new screen after 120 ms at most, and only the latest of two moves', async () => {
    await go('#/reminders');
    await go('#/settings');
    expect(title()).toBe('Data Sync');
    await sleep(160);
    await settle();
    expect(title()).toBe('Settings');
    await sleep(100);
    await settle();
    expect(title()).toBe('Settings'); // the earlier move to Reminders never shows
    unmount(app);
  });
});
