// The Calls screen's rules as plain values and pure functions: its lists, paging, the
// removal reasons, the history's filter, file names and the report's figures.

export const LISTS = [
  { id: 'today', label: 'Today' },
  { id: 'late', label: 'Late' },
  { id: 'history', label: 'History' },
  { id: 'report', label: 'Report' },
];

export const PAGE_SIZE = 50;

export const REMOVAL_REASONS = [
  'Not responding',
  'Wrong number',
  'Moved to another pharmacy',
  'Stopped the medicine',
  'Died',
  'Other',
];

export const HISTORY_OUTCOMES = ['Reached', 'No answer', 'Call back later', 'Wrong number', 'Removed from list'];

// The list the location asks for ("?list=late"), Today when none or an unknown one.
export function listFromQuery(query) {
  const wanted = new URLSearchParams(query ?? '').get('list');
  return LISTS.some((l) => l.id === wanted) ? wanted : 'today';
}

// "51–100 of 1,234", or "None" for an empty list.
export function pageLabel(offset, shown, total) {
  if (!total) return 'None';
  const n = (v) => v.toLocaleString('en-GB');
  return `${n(offset + 1)}\u2013${n(offset + shown)} of ${n(total)}`;
}

export function daysLateText(days) {
  return days === 1 ? '1 day' : `${days} days`;
}

// Whether a removal can be sent: a reason, and a note for "Other".
export function canRemove(reason, note) {
  if (!REMOVAL_REASONS.includes(reason)) return false;
  if ((note ?? '').trim().length > 500) return false;
  return reason !== 'Other' || (note ?? '').trim() !== '';
}

// The local date "YYYY-MM-DD" of a moment, and that date moved by whole days.
export function localDay(date = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function addDays(day, days) {
  const [y, m, d] = day.split('-').map(Number);
  return localDay(new Date(y, m - 1, d + days));
}

// What is wrong with a date range (both ends optional), or '' when nothing is.
export function rangeProblem(from, to) {
  const date = /^\d{4}-\d{2}-\d{2}$/;
  if ((from && !date.test(from)) || (to && !date.test(to))) return 'Enter dates as YYYY-MM-DD.';
  if (from && to && from > to) return 'The end date is before the start date.';
  return '';
}

// The saved file's name: the list and today's date.
export function csvFileName(list, now = new Date()) {
  const names = { today: 'todays-calls', late: 'late-refills', history: 'call-history' };
  return `${names[list] ?? list}-${localDay(now)}.csv`;
}

// The outcomes a day's bar stacks, bottom first, with their colours.
export const REPORT_SERIES = [
  { key: 'reached', label: 'Reached', colour: '#059669' },
  { key: 'no_answer', label: 'No answer', colour: '#d97706' },
  { key: 'call_back_later', label: 'Call back later', colour: '#2563eb' },
  { key: 'wrong_number', label: 'Wrong number', colour: '#dc2626' },
  { key: 'removed', label: 'Removed from list', colour: '#64748b' },
];

export function dayTotal(day) {
  return REPORT_SERIES.reduce((sum, s) => sum + (day?.[s.key] ?? 0), 0);
}

// A whole-number percentage, or "–" when there is nothing to divide.
export function percent(part, whole) {
  return whole > 0 ? `${Math.round((100 * part) / whole)}%` : '\u2013';
}

// A round top for a chart's scale at or above the largest value (1, 2, 5 × 10^n).
export function niceMax(value) {
  if (!(value > 0)) return 1;
  const power = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 2, 5, 10]) if (step * power >= value) return step * power;
  return 10 * power;
}

// The report's totals over the period.
export function reportTotals(report) {
  const days = report?.days ?? [];
  const sum = (key) => days.reduce((n, d) => n + (d[key] ?? 0), 0);
  const reached = sum('reached');
  const calls = reached + sum('no_answer') + sum('call_back_later') + sum('wrong_number');
  return { calls, reached, removed: sum('removed') };
}

// "Came back" spelt out.
export function cameBackText(report) {
  const whole = report?.reached_after_late ?? 0;
  const part = report?.came_back ?? 0;
  if (whole === 0) return 'No patient was reached after being late in this period.';
  const who = whole === 1 ? 'patient' : 'patients';
  return `${part} of ${whole} ${who} reached after being late had a new prescription item within 15 days of the call.`;
}
