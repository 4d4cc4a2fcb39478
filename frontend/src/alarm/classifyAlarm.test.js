import { describe, expect, it } from 'vitest';
import { classifyAlarm, isTestAlarm } from './classifyAlarm.js';

describe('classifyAlarm', () => {
  it.each([
    // the automatic reminders of a prescription
    ['Refill needed: METFORMIN 850MG TAB', 'Refill'],
    ['Follow-up: AMOXICILLIN 500MG CAP', 'Follow-up'],
    ['Drug ending soon: AMOXICILLIN 500MG CAP', 'Refill'],
    ['Test Alarm \u2014 Refill Reminder', 'Refill'],
    // letter case does not matter; "refill" wins over "follow"
    ['REFILL NEEDED: X', 'Refill'],
    ['FOLLOW up after REFILL', 'Refill'],
    ['please Follow the plan', 'Follow-up'],
    ['DRUG ENDING SOON: X', 'Refill'],
    // a hand-made reminder with neither word: neutral, whatever its pattern
    ['Blood pressure check', 'Reminder'],
    ['Evening dose: Metformin', 'Reminder'],
    ['Call Mrs Obi', 'Reminder'],
    ['', 'Reminder'],
    [undefined, 'Reminder'],
  ])('%j gives %s', (title, expected) => {
    expect(classifyAlarm(title)).toBe(expected);
  });

  it('the repeat pattern no longer decides: a one-off reminder with neither word is a "Reminder"', () => {
    expect(classifyAlarm('Call Mrs Obi', 'once')).toBe('Reminder');
    expect(classifyAlarm('Follow-up: X', 'daily')).toBe('Follow-up');
  });

  it('the test alarm is the one without a reminder', () => {
    expect([{ id: 0 }, { id: 12 }, null].map(isTestAlarm)).toEqual([true, false, false]);
  });
});
