import { expect, it } from 'vitest';
import { describePending, pendingTotal, recordCount } from './pending.js';

it.each([
  [null, 0, '', '0 records'],
  [{ patients: 0, medications: 0, reminders: 0 }, 0, '', '0 records'],
  [{ patients: 1 }, 1, '1 patient', '1 record'],
  [{ patients: 2, medications: 1, reminders: 0 }, 3, '2 patients, 1 medication', '3 records'],
  [{ patients: 1, medications: 2, reminders: 3 }, 6, '1 patient, 2 medications, 3 reminders', '6 records'],
  [{ reminders: 1 }, 1, '1 reminder', '1 record'],
])('%j: %i in all, "%s"', (pending, total, words, count) => {
  expect(pendingTotal(pending)).toBe(total);
  expect(describePending(pending)).toBe(words);
  expect(recordCount(pending)).toBe(count);
});
