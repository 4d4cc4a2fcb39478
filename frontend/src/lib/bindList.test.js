import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, expect, it, vi } from 'vitest';

// The page's wrappers and the back-end's bind list (DOSARIN_BIND lines of the application
// object) must name the same operations, so a name cannot drift on one side.
const here = path.dirname(fileURLToPath(import.meta.url));
const appSource = fs.readFileSync(path.resolve(here, '../../../src/shell/app.cpp'), 'utf8');
const bound = new Set([...appSource.matchAll(/DOSARIN_BIND\(\s*(\w+)\s*,\s*\w+\s*,\s*(\w+)\s*\)/g)].map((m) => `${m[1]}.${m[2]}`));

afterEach(() => {
  delete globalThis.window;
  vi.unstubAllGlobals();
});

it('every wrapper of backend.js sends its own name, and the back-end binds that name', async () => {
  expect(bound.size).toBeGreaterThan(30);
  vi.resetModules();
  globalThis.window = {};
  const sent = [];
  vi.stubGlobal('fetch', async (_url, init) => {
    sent.push(JSON.parse(init.body).name);
    return { ok: true, json: async () => ({}) };
  });
  const backend = await import('./backend.js');
  const wrappers = [];
  for (const [service, ops] of Object.entries(backend)) {
    if (!service.endsWith('Service') || typeof ops !== 'object') continue;
    for (const [op, fn] of Object.entries(ops)) {
      wrappers.push(`${service}.${op}`);
      await fn();
    }
  }
  expect(sent).toEqual(wrappers);
  expect(wrappers.filter((name) => !bound.has(name))).toEqual([]);
});
