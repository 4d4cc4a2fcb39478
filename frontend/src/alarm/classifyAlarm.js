// What an alarm asks the pharmacist to do, from the reminder's title alone (letter case does
// not matter): "Refill" for a refill or a course coming to its end ("Refill needed: ",
// "Drug ending soon: "), "Follow-up" for a follow-up, and "Reminder" for any other title, a
// reminder made by hand ("Blood pressure check"), whose advice promises nothing.
export const ALARM_ADVICE = {
  Refill: "This patient's medication is running low. Contact them to arrange a refill.",
  'Follow-up': 'This patient needs a follow-up check. Contact them to schedule a visit.',
  Reminder: 'A reminder set for this patient is due. Contact them about it.',
};

export function classifyAlarm(title) {
  const text = (title ?? '').toLowerCase();
  if (text.includes('refill') || text.startsWith('drug ending soon')) return 'Refill';
  if (text.includes('follow')) return 'Follow-up';
  return 'Reminder';
}

// The test alarm ("Test Alarm" on the reminders screen) is the one alarm without a reminder:
// stored reminders are numbered from 1.
export function isTestAlarm(alarm) {
  return Boolean(alarm) && !(alarm.id > 0);
}
