import { describe, expect, it } from 'vitest';
import { formatSyncTime } from './formatSyncTime.js';

// A zone away from UTC, so a stored UTC time read as local would show.
process.env.TZ = 'America/New_York';

describe('formatSyncTime', () => {
  it.each([[''], [undefined], [null]])('%s is "Never"', (text) => {
    expect(formatSyncTime(text)).toBe('Never');
  });

  it.each([
    ['2025-03-01 13:05:09', Date.UTC(2025, 2, 1, 13, 5, 9)],
    ['2025-03-01T14:05:09+01:00', Date.UTC(2025, 2, 1, 13, 5, 9)],
    ['2025-07-31T23:59:59Z', Date.UTC(2025, 6, 31, 23, 59, 59)],
  ])('%s is shown as that moment in local time', (text, moment) => {
    expect(formatSyncTime(text)).toBe(new Date(moment).toLocaleString());
  });

  it('reads the stored form as UTC, not as local time', () => {
    expect(formatSyncTime('2025-03-01 13:05:09')).toBe(
      new Date(2025, 2, 1, 8, 5, 9).toLocaleString(), // 13:05 UTC is 08:05 in New York
    );
  });

  it('gives back a text that is no time as it is', () => {
    expect(formatSyncTime('soon')).toBe('soon');
  });
});
