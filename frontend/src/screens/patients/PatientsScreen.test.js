// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';

// Every call answers only when the test settles it, so answers can arrive in any order.
const calls = [];
function deferredCall(name) {
  return (...args) =>
    new Promise((resolve, reject) => {
      calls.push({ name, args, resolve, reject });
    });
}

vi.mock('../../lib/backend.js', () => ({
  PatientService: {
    GetPatients: deferredCall('GetPatients'),
    SearchPatients: deferredCall('SearchPatients'),
    CreateFullPatient: deferredCall('CreateFullPatient'),
  },
  MedicationService: { GetMedicationList: deferredCall('GetMedicationList') },
}));

const { default: PatientsScreen } = await import('./PatientsScreen.svelte');

const patient = (id, first) => ({ id, first_name: first, last_name: 'Test', phone: '+234****0000', address: '' });
const names = () => [...document.querySelectorAll('.patient-name')].map((e) => e.textContent);
const pending = (name) => calls.filter((c) => c.name === name);

async function settle() {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
}

let component;

function open(query = '') {
  component = mount(PatientsScreen, { target: document.body, props: { params: {}, query } });
  flushSync();
}

function type(text) {
  const input = document.getElementById('patient-search');
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

beforeEach(() => {
  calls.length = 0;
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  unmount(component);
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

describe('PatientsScreen', () => {
  it('shows only the answer to the latest text typed; older answers arriving late are dropped', async () => {
    open();
    pending('GetPatients')[0].resolve([patient(1, 'Ada'), patient(2, 'Bola')]);
    await settle();
    expect(names()).toEqual(['Ada Test', 'Bola Test']);

    type('a');
    type('ad');
    const [forA, forAd] = pending('SearchPatients');
    expect([forA.args, forAd.args]).toEqual([['a'], ['ad']]);
    forAd.resolve([patient(1, 'Ada')]);
    await settle();
    forA.resolve([patient(1, 'Ada'), patient(2, 'Bola')]);
    await settle();
    expect(names()).toEqual(['Ada Test']);

    // Blanks only: the whole list is loaded again, and a search still in flight loses to it.
    type('b');
    type('  ');
    const forB = pending('SearchPatients')[2];
    pending('GetPatients')[1].resolve(null);
    await settle();
    forB.resolve([patient(2, 'Bola')]);
    await settle();
    expect(names()).toEqual([]);
    expect(document.querySelector('.empty-title').textContent).toBe('No results found');
    expect(document.body.textContent).not.toContain('Process a new patient to get started');
  });

  it('draws the first page of a long list before the rest has come; a search typed meanwhile wins', async () => {
    const many = Array.from({ length: 25 }, (_, i) => patient(i + 1, `P${i + 1}`));
    open();
    const load = pending('GetPatients')[0];
    load.args[0].onHead(many.slice(0, 10));
    await settle();
    expect(names()).toHaveLength(10);
    expect(document.querySelector('[role="status"]')).toBeNull();
    expect(document.querySelector('.pagination')).toBeNull();
    load.resolve(many);
    await settle();
    expect(document.querySelector('.page-text').textContent).toBe('Page 1 of 3');

    type('');
    const reload = pending('GetPatients')[1];
    type('P7');
    reload.args[0].onHead(many.slice(0, 10));
    reload.resolve(many);
    pending('SearchPatients')[0].resolve([many[6]]);
    await settle();
    expect(names()).toEqual(['P7 Test']);
  });

  it('opens the new-patient dialog for "add=true" only once the list has loaded, then loads the catalogue', async () => {
    open('add=true');
    await settle();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(pending('GetMedicationList')).toHaveLength(0);
    pending('GetPatients')[0].resolve(null);
    await settle();
    expect(document.querySelector('[role="dialog"] h2').textContent).toBe('Process Patient & Medication Workflow');
    expect(pending('GetMedicationList')).toHaveLength(1);
    expect(document.querySelector('.empty-title').textContent).toBe('No patients yet');
  });

  it('keeps the list when a search fails, and the form values across closing and reopening', async () => {
    open();
    pending('GetPatients')[0].resolve([patient(1, 'Ada')]);
    await settle();
    type('zz');
    pending('SearchPatients')[0].reject('failed to search patients: disk I/O error');
    await settle();
    expect(names()).toEqual(['Ada Test']);
    expect(console.error).toHaveBeenCalledWith('Search error:', 'failed to search patients: disk I/O error');

    document.querySelector('.screen-header .btn-primary').click();
    flushSync();
    const name = document.getElementById('np-name');
    name.value = 'Kept Name';
    name.dispatchEvent(new Event('input', { bubbles: true }));
    document.querySelector('.dialog-close').click();
    flushSync();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    document.querySelector('.screen-header .btn-primary').click();
    flushSync();
    expect(document.getElementById('np-name').value).toBe('Kept Name');
  });
});
