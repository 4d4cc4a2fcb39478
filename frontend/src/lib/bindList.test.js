import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, expect, it, vi } from 'vitest';

// The page's wrappers and the back-end's bind list (the DOSARIN_BIND lines of the application
// object: service, member, operation, fewest arguments[, most]) must name the same operations
// with the same argument counts: the back-end offers exactly what the page calls, and a name
// or a count cannot drift on one side.
const here = path.dirname(fileURLToPath(import.meta.url));
const appSource = fs.readFileSync(path.resolve(here, '../../../src/shell/app.cpp'), 'utf8');
const bindLine = /DOSARIN_BIND\(\s*(\w+)\s*,\s*\w+\s*,\s*(\w+)\s*,\s*(\d+)\s*(?:,\s*(\d+)\s*)?\)/g;
const bound = Object.fromEntries(
  [...appSource.matchAll(bindLine)].map((m) => [`${m[1]}.${m[2]}`, [Number(m[3]), Number(m[4] ?? m[3])]]),
);

afterEach(() => {
  delete globalThis.window;
  vi.unstubAllGlobals();
});

// Each wrapper, called with nothing and with a placeholder for every parameter it declares:
// the name it sends and the fewest and most arguments it sent.
async function pageOperations() {
  vi.resetModules();
  globalThis.window = {};
  let sent = [];
  vi.stubGlobal('fetch', async (_url, init) => {
    const body = JSON.parse(init.body);
    sent.push([body.name, body.args.length]);
    return { ok: true, json: async () => ({}) };
  });
  const backend = await import('./backend.js');
  const operations = {};
  for (const [service, ops] of Object.entries(backend)) {
    if (typeof ops !== 'object' || ops === null) continue;
    for (const [op, fn] of Object.entries(ops)) {
      const name = `${service}.${op}`;
      sent = [];
      await fn();
      await fn(...Array(fn.length).fill(null));
      expect(sent.map(([n]) => n), name).toEqual([name, name]);
      const counts = sent.map(([, n]) => n);
      operations[name] = [Math.min(...counts), Math.max(...counts)];
    }
  }
  return operations;
}

it('backend.js and the bind list name the same operations with the same argument counts', async () => {
  expect(Object.keys(bound).length).toBeGreaterThan(25);
  const page = await pageOperations();
  const missingOnPage = Object.keys(bound).filter((name) => !(name in page));
  const missingInBindList = Object.keys(page).filter((name) => !(name in bound));
  expect({ missingOnPage, missingInBindList }).toEqual({ missingOnPage: [], missingInBindList: [] });
  for (const [name, counts] of Object.entries(page)) expect(counts, name).toEqual(bound[name]);
});

it('the operations the scheduler and start-up use are not bound', () => {
  for (const name of [
    'ReminderService.GetDueReminders',
    'NotificationService.Stop',
    'AuthService.ValidateSecurityCode',
    // Start-up's registration, and the registration alone without the person's choice.
    'SystemAutostart.Enable',
    'SystemAutostart.Disable',
    'SystemAutostart.EnableUnlessTurnedOff',
  ])
    expect(bound, name).not.toHaveProperty([name]);
});
