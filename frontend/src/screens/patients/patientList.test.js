import { describe, expect, it } from 'vitest';
import { clampPageIndex, contactLine, initials, pageCount, pageOf } from './patientList.js';

describe('patient rows', () => {
  it.each([
    [{ first_name: 'Ada', last_name: 'Obi' }, 'AO'],
    [{ first_name: 'Ada', last_name: '' }, 'A'],
    [{ first_name: '', last_name: '' }, ''],
    [{ first_name: 'émile', last_name: 'zola' }, 'éz'],
  ])('initials of %j are %j', (patient, expected) => {
    expect(initials(patient)).toBe(expected);
  });

  it.each([
    [{ phone: '+234****5678', address: '' }, '+234****5678'],
    [{ phone: '+234****5678', address: '4 Marina Rd' }, '+234****5678 · 4 Marina Rd'],
  ])('contact line of %j', (patient, expected) => {
    expect(contactLine(patient)).toBe(expected);
  });
});

describe('pages', () => {
  const list = Array.from({ length: 25 }, (_, i) => i);

  it('25 patients make pages of 10, 10 and 5; exactly 10 make one page', () => {
    expect(pageCount(25, 10)).toBe(3);
    expect([1, 2, 3].map((p) => pageOf(list, p, 10).length)).toEqual([10, 10, 5]);
    expect(pageOf(list, 3, 10)).toEqual([20, 21, 22, 23, 24]);
    expect(pageCount(10, 10)).toBe(1);
    expect(pageCount(0, 10)).toBe(0);
  });

  it.each([
    ['a delete that empties the last page shows the page before', 1, 5, 0],
    ['a page that still has entries stays', 1, 6, 1],
    ['an empty list shows the first page', 2, 0, 0],
    ['a middle page stays after a delete', 1, 14, 1],
  ])('%s', (_, index, length, expected) => {
    expect(clampPageIndex(index, length, 5)).toBe(expected);
  });
});
