// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';

import { calls, deferredCall } from '../../lib/deferredCalls.js';

vi.mock('../../lib/backend.js', () => ({
  PatientService: {
    FindPatients: deferredCall('FindPatients'),
    CreateFullPatient: deferredCall('CreateFullPatient'),
  },
  MedicationService: { GetMedicationList: deferredCall('GetMedicationList') },
}));

const { default: PatientsScreen } = await import('./PatientsScreen.svelte');
const { forgetListSearch } = await import('./patientList.js');

const patient = (id, first) => ({ id, first_name: first, last_name: 'Test', phone: '+234****0000', address: '' });
const names = () => [...document.querySelectorAll('.patient-name')].map((e) => e.textContent);
const pending = (name) => calls.filter((c) => c.name === name);
const finds = () => pending('FindPatients');
const page = (rows, total = rows.length, number = 1) => ({ total, page: number, page_size: 25, rows });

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
  localStorage.clear();
  forgetListSearch();
  window.location.hash = '#/patients';
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  unmount(component);
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

describe('PatientsScreen', () => {
  it('asks one page at a time; keys typed while an answer is out go in one next request, and a stale answer is dropped', async () => {
    open();
    expect(finds().map((c) => c.args[0])).toEqual([{ text: '', sort: 'name', page_size: 25, page: 1 }]);
    type('a');
    type('ad');
    type('ada');
    expect(finds()).toHaveLength(1);
    finds()[0].resolve(page([patient(1, 'Ada'), patient(2, 'Bola')], 10000));
    await settle();
    expect(names()).toEqual([]);
    expect(finds()).toHaveLength(2);
    expect(finds()[1].args[0].text).toBe('ada');
    finds()[1].resolve(page([patient(1, 'Ada')]));
    await settle();
    expect(names()).toEqual(['Ada Test']);
    expect(document.querySelector('.showing').textContent).toBe('Showing 1–1 of 1');

    type('zz');
    finds()[2].resolve(page(null, 0));
    await settle();
    expect(document.querySelector('.empty-title').textContent).toBe('No results found');
    expect(document.body.textContent).not.toContain('Process a new patient to get started');
  });

  it('pages through the total it is told, with the sort and size remembered and the search kept across a visit', async () => {
    open();
    const many = Array.from({ length: 25 }, (_, i) => patient(i + 1, `P${i + 1}`));
    finds()[0].resolve(page(many, 10000));
    await settle();
    expect(document.querySelector('.showing').textContent).toBe('Showing 1–25 of 10,000');
    expect(document.querySelector('.page-text').textContent).toBe('Page 1 of 400');
    document.querySelectorAll('.pagination .btn')[1].click();
    flushSync();
    expect(finds()[1].args[0]).toEqual({ text: '', sort: 'name', page_size: 25, page: 2 });
    finds()[1].resolve(page(many, 10000, 2));
    await settle();
    expect(document.querySelector('.showing').textContent).toBe('Showing 26–50 of 10,000');

    const [sortBox, sizeBox] = document.querySelectorAll('.choice select');
    sortBox.value = 'updated';
    sortBox.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    expect(finds()[2].args[0]).toEqual({ text: '', sort: 'updated', page_size: 25, page: 1 });
    finds()[2].resolve(page(many, 10000));
    await settle();
    sizeBox.value = '50';
    sizeBox.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    expect(finds()[3].args[0]).toEqual({ text: '', sort: 'updated', page_size: 50, page: 1 });
    finds()[3].resolve(page(many, 10000));
    await settle();
    type('okoro');
    finds()[4].resolve(page(many, 60));
    await settle();
    document.querySelectorAll('.pagination .btn')[1].click();
    flushSync();
    finds()[5].resolve(page(many.slice(0, 10), 60, 2));
    await settle();

    // To a patient and back: the same text, sort, size and page are asked for again.
    unmount(component);
    open();
    expect(document.getElementById('patient-search').value).toBe('okoro');
    expect(finds()[6].args[0]).toEqual({ text: 'okoro', sort: 'updated', page_size: 50, page: 2 });
    expect(localStorage.getItem('dosarin.patients.sort')).toBe('updated');
    expect(localStorage.getItem('dosarin.patients.pageSize')).toBe('50');
  });

  it('Enter opens the first patient of the answer to the text typed, waiting for it; arrows move through the rows', async () => {
    open();
    finds()[0].resolve(page([patient(1, 'Ada'), patient(2, 'Bola')]));
    await settle();
    type('08031234567');
    const box = document.getElementById('patient-search');
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(window.location.hash).toBe('#/patients');
    finds()[1].resolve(page([patient(7, 'Found')]));
    await settle();
    expect(window.location.hash).toBe('#/patients/7');

    window.location.hash = '#/patients';
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
    expect(document.activeElement.textContent).toContain('Found Test');
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', bubbles: true }));
    expect(document.activeElement).toBe(box);
  });

  it('opens the new-patient dialog for "add=true" only once the list has loaded, then loads the catalogue', async () => {
    open('add=true');
    await settle();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(pending('GetMedicationList')).toHaveLength(0);
    finds()[0].resolve(page(null, 0));
    await settle();
    expect(document.querySelector('[role="dialog"] h2').textContent).toBe('Process Patient & Medication Workflow');
    expect(pending('GetMedicationList')).toHaveLength(1);
    expect(document.querySelector('.empty-title').textContent).toBe('No patients yet');
  });

  it('keeps the list when a search fails, and the form values across closing and reopening', async () => {
    open();
    finds()[0].resolve(page([patient(1, 'Ada')]));
    await settle();
    type('zz');
    finds()[1].reject('failed to find patients: disk I/O error');
    await settle();
    expect(names()).toEqual(['Ada Test']);
    expect(console.error).toHaveBeenCalledWith('Search error:', 'failed to find patients: disk I/O error');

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
