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
  let backend;
  let requests;
  let sources;
  beforeEach(async () => {
    requests = [];
    sources = 0;
    vi.stubGlobal('fetch', async (url, init) => {
      requests.push({ url, init });
      return new Response(JSON.stringify({ result: { id: 12 } }), { status: 200 });
    });
    vi.stubGlobal(
      'EventSource',
      class {
        constructor() {
          sources++;
        }
        addEventListener() {}
      },
    );
    backend = await loadBackend({ location: { protocol: 'dosarin:' } });
  });

  it('calls through the same request as browser mode', async () => {
    await expect(backend.PatientService.GetPatient(12)).resolves.toEqual({ id: 12 });
    expect(requests[0].url).toBe('/bridge/call');
    expect(JSON.parse(requests[0].init.body)).toEqual({ name: 'PatientService.GetPatient', args: [12] });
  });

  it("takes the window's script channel where there is one: the same text each way, errors as their text and kind", async () => {
    const sent = [];
    const answers = [
      JSON.stringify({ result: { id: 7 } }),
      JSON.stringify({ error: 'patient not found: sql: no rows in result set', kind: 'not_found' }),
      Promise.reject(new Error('channel closed')),
    ];
    window.webkit = { messageHandlers: { dosarin: { postMessage: async (text) => (sent.push(JSON.parse(text)), answers.shift()) } } };
    await expect(backend.PatientService.GetPatient(7)).resolves.toEqual({ id: 7 });
    await expect(backend.PatientService.GetPatient(8)).rejects.toMatchObject({ message: 'patient not found: sql: no rows in result set', kind: 'not_found' });
    await expect(backend.PatientService.GetPatient(9)).rejects.toMatchObject({ message: 'channel closed', kind: 'other' });
    expect(sent).toEqual([7, 8, 9].map((id) => ({ name: 'PatientService.GetPatient', args: [id] })));
    expect(requests).toEqual([]);
  });

  it('hands a prefetched answer to the next same call only, asks again after a failure or for other arguments', async () => {
    const sent = [];
    const answers = [JSON.stringify({ result: 5 }), JSON.stringify({ error: 'not signed in' }), JSON.stringify({ result: 6 })];
    window.webkit = { messageHandlers: { dosarin: { postMessage: async (text) => (sent.push(JSON.parse(text)), answers.shift() ?? JSON.stringify({ result: 0 })) } } };
    backend.prefetch('PatientService.GetPatientCount', []);
    backend.prefetch('ReminderService.GetUpcomingReminders', [5]);
    await expect(backend.PatientService.GetPatientCount()).resolves.toBe(5);
    await expect(backend.PatientService.GetPatientCount()).resolves.toBe(6); // asked afresh
    // The prefetched failure is not handed on: the call is made again.
    await expect(backend.ReminderService.GetUpcomingReminders(5)).resolves.toBe(0);
    expect(sent.map((c) => c.name)).toEqual([
      'PatientService.GetPatientCount',
      'ReminderService.GetUpcomingReminders',
      'PatientService.GetPatientCount',
      'ReminderService.GetUpcomingReminders',
    ]);
    backend.prefetch('ReminderService.GetUpcomingReminders', [5]);
    await backend.ReminderService.GetUpcomingReminders(3);
    expect(sent.at(-1)).toEqual({ name: 'ReminderService.GetUpcomingReminders', args: [3] });
  });

  it('takes events from the host, never from an event stream', () => {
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
    expect(sources).toBe(0);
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
    ['an error answer', 200, { error: 'Invalid credentials' }, 'Invalid credentials', 'other'],
    ['an error of a kind', 200, { error: 'this computer holds the records of A', kind: 'other_pharmacy' }, 'this computer holds the records of A', 'other_pharmacy'],
    ['an empty error text', 200, { error: '' }, '', 'other'],
    ['a refused request', 401, 'unauthorized', 'request failed with status 401', 'other'],
  ])('rejects with the text and kind of %s', async (_, status, body, text, kind) => {
    answer(status, body);
    const refusal = await backend.AuthService.Login('a', 'b').catch((err) => err);
    expect(refusal).toBeInstanceOf(backend.CallError);
    expect([refusal.message, refusal.kind, backend.errorText(refusal)]).toEqual([text, kind, text]);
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
    await expect(backend.SyncService.CheckNetwork()).rejects.toMatchObject({ message: 'Failed to fetch', kind: 'other' });
  });
});
