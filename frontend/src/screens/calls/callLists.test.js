import { describe, expect, it } from 'vitest';
import { canRemove, cameBackText, listFromQuery, niceMax, pageLabel, rangeProblem } from './callLists.js';

describe('the Calls screen rules', () => {
  it('opens the list the location names, Today otherwise', () => {
    expect(listFromQuery('list=late')).toBe('late');
    expect(listFromQuery('list=report&x=1')).toBe('report');
    expect(listFromQuery('list=nothing')).toBe('today');
    expect(listFromQuery('')).toBe('today');
  });

  it('asks a removal for a reason, and a note for "Other"', () => {
    expect(canRemove('', '')).toBe(false);
    expect(canRemove('Died', '')).toBe(true);
    expect(canRemove('Other', '   ')).toBe(false);
    expect(canRemove('Other', 'asked not to be called')).toBe(true);
    expect(canRemove('Other', 'x'.repeat(501))).toBe(false);
  });

  it('checks a date range', () => {
    expect(rangeProblem('', '')).toBe('');
    expect(rangeProblem('2025-03-01', '2025-03-01')).toBe('');
    expect(rangeProblem('2025-03-02', '2025-03-01')).toBe('The end date is before the start date.');
    expect(rangeProblem('2025-3-1', '')).toBe('Enter dates as YYYY-MM-DD.');
  });

  it('labels pages and scales', () => {
    expect(pageLabel(0, 0, 0)).toBe('None');
    expect(pageLabel(50, 50, 1234)).toBe('51\u2013100 of 1,234');
    expect([0, 1, 3, 7, 13, 40, 120].map(niceMax)).toEqual([1, 1, 5, 10, 20, 50, 200]);
  });

  it('spells "came back" out', () => {
    expect(cameBackText({ reached_after_late: 0, came_back: 0 })).toBe('No patient was reached after being late in this period.');
    expect(cameBackText({ reached_after_late: 20, came_back: 7 })).toBe(
      '7 of 20 patients reached after being late had a new prescription item within 15 days of the call.',
    );
  });
});
