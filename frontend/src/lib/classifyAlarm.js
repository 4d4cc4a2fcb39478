// What an alarm asks the pharmacist to do, from the reminder's title and repeat pattern:
// "Refill" or "Follow-up".
export function classifyAlarm(title, repeatPattern) {
  const text = (title ?? '').toLowerCase();
  if (text.includes('refill')) return 'Refill';
  if (text.includes('follow') || repeatPattern === 'once') return 'Follow-up';
  return 'Refill';
}
