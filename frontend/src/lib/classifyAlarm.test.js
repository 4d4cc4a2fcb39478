import { describe, expect, it } from 'vitest';
import { classifyAlarm } from './classifyAlarm.js';

describe('classifyAlarm', () => {
  it.each([
    ['Refill needed: METFORMIN 850MG TAB', '2026-02-16', 'Refill'],
    ['Follow-up: AMOXICILLIN 500MG CAP', '2026-01-15', 'Follow-up'],
    ['Drug ending soon: AMOXICILLIN 500MG CAP', '2026-01-18', 'Refill'],
    ['Call Mrs Obi', 'once', 'Follow-up'],
    ['Call Mrs Obi', 'daily', 'Refill'],
    ['Test Alarm \u2014 Refill Reminder', 'daily', 'Refill'],
    // "refill" wins over "follow" and over a one-off pattern; letter case does not matter
    ['FOLLOW up after REFILL', 'once', 'Refill'],
    ['please follow the plan', 'weekly', 'Follow-up'],
    // only exactly "once" counts as one-off
    ['Call', 'Once', 'Refill'],
    ['', 'once', 'Follow-up'],
    [undefined, undefined, 'Refill'],
  ])('%j with %j gives %s', (title, pattern, expected) => {
    expect(classifyAlarm(title, pattern)).toBe(expected);
  });
});
