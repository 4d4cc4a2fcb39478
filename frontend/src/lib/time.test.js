import { describe, expect, it } from 'vitest';
import { addDays, dayLabel, formatDate, formatStamp, formatTime12, repeatLabel } from './time.js';

describe('formatTime12', () => {
  it.each([
    ['09:05', '9:05 AM'],
    ['00:30', '12:30 AM'],
    ['12:00', '12:00 PM'],
    ['23:59', '11:59 PM'],
    ['14:30:00', '2:30 PM'],
    ['7:', '7:00 AM'],
    ['noon', 'noon'],
    ['ab:cd', 'ab:cd'],
    ['', ''],
    [undefined, ''],
    [null, ''],
  ])('%j -> %j', (input, expected) => {
    expect(formatTime12(input)).toBe(expected);
  });
});

describe('formatStamp', () => {
  // Built from local parts, so the cases hold in any time zone the tests run in.
  const local = (y, mo, d, h, mi) => new Date(y, mo - 1, d, h, mi);
  const rfc = (date) => {
    const off = -date.getTimezoneOffset();
    const sign = off >= 0 ? '+' : '-';
    const p = (n) => String(Math.abs(n)).padStart(2, '0');
    return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}T${p(date.getHours())}:${p(date.getMinutes())}:00${sign}${p(Math.trunc(off / 60))}:${p(off % 60)}`;
  };
  const now = local(2026, 12, 14, 15, 0);

  it.each([
    [rfc(local(2026, 12, 14, 9, 5)), 'Today, 9:05 AM'],
    [rfc(local(2026, 12, 13, 23, 59)), '13 Dec 2026, 11:59 PM'],
    ['not a time', 'not a time'],
    ['', ''],
  ])('%j -> %j', (input, expected) => {
    expect(formatStamp(input, now)).toBe(expected);
  });

  it('reads the database\'s zone-less form as UTC', () => {
    const at = new Date(Date.UTC(2026, 11, 14, 12, 30));
    const stored = '2026-12-14 12:30:00';
    const expected = formatStamp(rfc(at), now);
    expect(formatStamp(stored, now)).toBe(expected);
    expect(expected).toMatch(/\d:30 (AM|PM)$/);
  });
});

describe('dayLabel', () => {
  it.each([
    ['2026-03-16', 'Today'], // a Monday: not "Monday"
    ['2026-03-17', 'Tomorrow'],
    ['2026-03-23', 'Mon 23 Mar'],
    ['2026-03-15', 'Sun 15 Mar'],
    ['2027-01-04', 'Mon 4 Jan 2027'],
    ['', ''],
    ['soon', 'soon'],
  ])('%j on Monday 2026-03-16 reads %j', (date, expected) => {
    expect(dayLabel(date, new Date(2026, 2, 16, 23, 59))).toBe(expected);
  });
});

// One form for a day everywhere: a calendar date as it is, a moment on the local day it fell.
describe('formatDate', () => {
  const offsetStamp = (y, mo, d, h) => {
    const date = new Date(y, mo - 1, d, h, 0);
    const off = -date.getTimezoneOffset();
    const p = (n) => String(Math.abs(n)).padStart(2, '0');
    return `${y}-${p(mo)}-${p(d)}T${p(h)}:00:00${off >= 0 ? '+' : '-'}${p(Math.trunc(off / 60))}:${p(off % 60)}`;
  };
  it.each([
    ['2026-12-15', '15 Dec 2026'],
    ['2026-01-01', '1 Jan 2026'],
    [offsetStamp(2026, 12, 14, 23), '14 Dec 2026'],
    ['2026-02-30', '2026-02-30'],
    ['soon', 'soon'],
    ['', ''],
  ])('%j -> %j', (input, expected) => {
    expect(formatDate(input)).toBe(expected);
  });

  it('counts days on from a date or a moment', () => {
    expect(addDays('2026-12-25', 10)).toBe('2027-01-04');
    expect(addDays(offsetStamp(2026, 12, 14, 21), 1)).toBe('2026-12-15');
    expect(addDays('later', 1)).toBe('');
  });

  it.each([
    ['2026-12-15', 'Once, 15 Dec 2026'],
    ['once', 'Once'],
    ['daily', 'Daily'],
    ['Monday', 'Every Monday'],
    ['fortnightly', 'fortnightly'],
  ])('the pattern %j reads %j', (pattern, expected) => {
    expect(repeatLabel(pattern)).toBe(expected);
  });
});
