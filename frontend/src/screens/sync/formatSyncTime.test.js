import { describe, expect, it } from 'vitest';
import { formatSyncTime } from './formatSyncTime.js';

// A zone away from UTC, so a stored UTC time read as local would show.
process.env.TZ = 'America/New_York';

describe('formatSyncTime', () => {
  it.each([[''], [undefined], [null]])('%s is "Never"', (text) => {
    expect(formatSyncTime(text)).toBe('Never');
  });

  // The stored form is UTC, not local time: 13:05 UTC is 08:05 in New York.
  it.each([
    ['2025-03-01 13:05:09', '1 Mar 2025, 8:05 AM'],
    ['2025-03-01T14:05:09+01:00', '1 Mar 2025, 8:05 AM'],
    ['2025-07-31T23:59:59Z', '31 Jul 2025, 7:59 PM'],
  ])('%s is shown as that moment in local time', (text, shown) => {
    expect(formatSyncTime(text)).toBe(shown);
  });

  it('gives back a text that is no time as it is', () => {
    expect(formatSyncTime('soon')).toBe('soon');
  });
});
