// A reminder as the add and edit forms hold it, and back. A one-time reminder is stored with
// its date as the pattern (YYYY-MM-DD), so it rings on that day and not before; "once"
// without a date (older reminders) is offered as a one-time reminder for today.
import { timeNow, todayIso } from './time.js';

const DATE = /^\d{4}-\d{2}-\d{2}$/;

export function reminderToForm(reminder, now = new Date()) {
  const pattern = reminder?.repeat_pattern ?? '';
  const once = pattern === 'once' || DATE.test(pattern);
  return {
    title: reminder?.title ?? '',
    time: reminder?.reminder_time ?? '',
    repeat: once ? 'once' : pattern,
    date: DATE.test(pattern) ? pattern : todayIso(now),
  };
}

export function repeatPatternOf(form) {
  return form.repeat === 'once' ? form.date : form.repeat;
}

// What is wrong with a one-time reminder's moment, or null: a day gone, or a time gone today.
export function reminderMomentProblem(form, now = new Date()) {
  if (form.repeat !== 'once') return null;
  if (!DATE.test(form.date ?? '')) return 'Choose the day the reminder rings.';
  const today = todayIso(now);
  if (form.date < today) return 'That day has passed. Choose today or a later day.';
  if (form.date === today && form.time && form.time < timeNow(now)) {
    return 'That time has already passed today. Choose a later time or another day.';
  }
  return null;
}
