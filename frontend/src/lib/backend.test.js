import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The adapter reads `window` when it is loaded, so each test loads a fresh copy.
async function loadBackend(windowStub) {
  vi.resetModules();
  globalThis.window = windowStub;
  return import('./backend.js');
}

afterEach(() => {
  delete globalThis.window;
  vi.unstubAllGlobals();
});

describe('desktop window path', () => {
  let posted;
  let backend;
  beforeEach(async () => {
    posted = [];
    backend = await loadBackend({
      webkit: { messageHandlers: { dosarin: { postMessage: (text) => posted.push(JSON.parse(text)) } } },
    });
  });

  it('posts {id, name, args} and settles each call by its id, in any order', async () => {
    const first = backend.PatientService.GetPatient(12);
    const second = backend.AuthService.Login('a@b.test', 'CODE');
    expect(posted.map((m) => m.name)).toEqual(['PatientService.GetPatient', 'AuthService.Login']);
    expect(posted[1].args).toEqual(['a@b.test', 'CODE']);
    expect(posted[0].id).not.toBe(posted[1].id);

    window.__dosarin.settle(posted[1].id, false, 'login failed: bad code');
    window.__dosarin.settle(posted[0].id, true, { id: 12, first_name: 'Ada' });
    await expect(second).rejects.toBe('login failed: bad code');
    await expect(first).resolves.toEqual({ id: 12, first_name: 'Ada' });
  });

  it('resolves operations without a result with undefined', async () => {
    const done = backend.NotificationService.TestAlarm();
    window.__dosarin.settle(posted[0].id, true);
    // a second answer for the same id is ignored
    window.__dosarin.settle(posted[0].id, false, 'late');
    await expect(done).resolves.toBeUndefined();
  });

  it('delivers events to every listener of that name until it is removed', () => {
    const got = [];
    const off = backend.on('sync:progress', (p) => got.push(['a', p.progress]));
    backend.on('sync:progress', (p) => got.push(['b', p.progress]));
    backend.on('reminder:alarm', () => got.push(['alarm']));
    window.__dosarin.emit('sync:progress', { progress: 10, message: '' });
    off();
    window.__dosarin.emit('sync:progress', { progress: 100, message: '' });
    expect(got).toEqual([
      ['a', 10],
      ['b', 10],
      ['b', 100],
    ]);
  });
});

describe('browser mode path', () => {
  let backend;
  let requests;
  function answer(status, body) {
    vi.stubGlobal('fetch', async (url, init) => {
      requests.push({ url, init });
      return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
    });
  }
  beforeEach(async () => {
    requests = [];
    backend = await loadBackend({});
  });

  it('POSTs {name, args} to /bridge/call with the cookie and unwraps the result', async () => {
    answer(200, { result: 3 });
    await expect(backend.ReminderService.GetUpcomingReminders(5)).resolves.toBe(3);
    expect(requests[0].url).toBe('/bridge/call');
    expect(requests[0].init.method).toBe('POST');
    expect(requests[0].init.credentials).toBe('include');
    expect(JSON.parse(requests[0].init.body)).toEqual({
      name: 'ReminderService.GetUpcomingReminders',
      args: [5],
    });
  });

  it.each([
    ['an error answer', 200, { error: 'Invalid credentials' }, 'Invalid credentials'],
    ['an empty error text', 200, { error: '' }, ''],
    ['a refused request', 401, 'unauthorized', 'request failed with status 401'],
  ])('rejects with a plain text on %s', async (_, status, body, text) => {
    answer(status, body);
    await expect(backend.call('AuthService.Login', 'a', 'b')).rejects.toBe(text);
  });

  it('resolves with undefined when the answer has no result, and null stays null', async () => {
    answer(200, {});
    await expect(backend.AuthService.Logout()).resolves.toBeUndefined();
    answer(200, { result: null });
    await expect(backend.PatientService.GetPatients()).resolves.toBeNull();
  });

  it('turns a network failure into a rejection with its text', async () => {
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch');
    });
    await expect(backend.SyncService.CheckNetwork()).rejects.toBe('Failed to fetch');
  });
});
