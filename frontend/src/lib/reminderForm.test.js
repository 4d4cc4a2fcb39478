import { describe, expect, it } from 'vitest';
import { reminderMomentProblem, reminderToForm, repeatPatternOf } from './reminderForm.js';

describe('reminder form', () => {
  const now = new Date(2026, 11, 14, 21, 7);

  it.each([
    [{ repeat_pattern: '2026-12-15', reminder_time: '11:30' }, 'once', '2026-12-15', '2026-12-15'],
    [{ repeat_pattern: 'once', reminder_time: '11:30' }, 'once', '2026-12-14', '2026-12-14'],
    [{ repeat_pattern: 'daily', reminder_time: '11:30' }, 'daily', '2026-12-14', 'daily'],
    [{ repeat_pattern: 'Monday', reminder_time: '11:30' }, 'Monday', '2026-12-14', 'Monday'],
  ])('%j reads as repeat %j on %j and saves as %j', (reminder, repeat, date, pattern) => {
    const form = reminderToForm(reminder, now);
    expect([form.repeat, form.date]).toEqual([repeat, date]);
    expect(repeatPatternOf(form)).toBe(pattern);
  });

  it.each([
    [{ repeat: 'once', date: '2026-12-14', time: '11:30' }, 'That time has already passed today. Choose a later time or another day.'],
    [{ repeat: 'once', date: '2026-12-13', time: '23:00' }, 'That day has passed. Choose today or a later day.'],
    [{ repeat: 'once', date: '', time: '23:00' }, 'Choose the day the reminder rings.'],
    [{ repeat: 'once', date: '2026-12-14', time: '21:07' }, null],
    [{ repeat: 'once', date: '2026-12-15', time: '08:00' }, null],
    [{ repeat: 'daily', date: '2026-12-13', time: '08:00' }, null],
  ])('%j: %j', (form, problem) => {
    expect(reminderMomentProblem(form, now)).toBe(problem);
  });
});
