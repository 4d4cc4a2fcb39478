// "14:30" -> "2:30 PM". Texts without a colon, or whose hour is not a number, come back
// unchanged; seconds are dropped.
export function formatTime12(text) {
  if (!text) return '';
  if (!text.includes(':')) return text;
  const [hourPiece, minutePiece] = text.split(':');
  const minutes = minutePiece === '' ? '00' : minutePiece;
  const hour = parseInt(hourPiece, 10);
  if (Number.isNaN(hour)) return text;
  const suffix = hour >= 12 ? 'PM' : 'AM';
  const hour12 = hour === 0 ? 12 : hour > 12 ? hour - 12 : hour;
  return `${hour12}:${minutes} ${suffix}`;
}

// A stored moment -> "Today, 2:30 PM" on the web view's current local day, else
// "2026-03-01, 2:30 PM" (dates read as elsewhere in the app). The services write RFC 3339
// with an offset; the database's column defaults write UTC "YYYY-MM-DD HH:MM:SS" without
// one, which is read as UTC. A text that is no moment comes back as it is.
const STORED_UTC = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})$/;
const pad2 = (n) => String(n).padStart(2, '0');

export function formatStamp(text, now = new Date()) {
  if (!text) return '';
  const date = momentOf(text);
  if (!date) return text;
  const time = formatTime12(`${date.getHours()}:${pad2(date.getMinutes())}`);
  return `${sameDay(date, now) ? 'Today' : dateText(date)}, ${time}`;
}

// The one way the app writes a day: "14 Dec 2026", on the web view's local calendar. A
// calendar date (YYYY-MM-DD) is that day wherever the web view is; a stored moment (RFC 3339,
// or the database's UTC "YYYY-MM-DD HH:MM:SS") is the local day it fell on. A text that is
// neither comes back as it is; empty stays empty.
export function formatDate(text) {
  if (!text) return '';
  const day = calendarDay(text);
  if (day) return dateText(day);
  const date = momentOf(text);
  return date ? dateText(date) : text;
}

// A stored moment with its time of day ("14 Dec 2026, 9:04 PM"), or the text as it is.
export function formatDateTime(text) {
  const date = text ? momentOf(text) : null;
  if (!date) return text ?? '';
  return `${dateText(date)}, ${formatTime12(`${date.getHours()}:${pad2(date.getMinutes())}`)}`;
}

// A calendar date n days after a date or moment, as YYYY-MM-DD; '' when it cannot be read.
export function addDays(text, n) {
  const day = calendarDay(text) ?? momentOf(text);
  if (!day || !Number.isFinite(n)) return '';
  const next = new Date(day.getFullYear(), day.getMonth(), day.getDate() + n);
  return isoDay(next);
}

// Today's local date, YYYY-MM-DD; the time of day now, HH:MM.
export function todayIso(now = new Date()) {
  return isoDay(now);
}
export function timeNow(now = new Date()) {
  return `${pad2(now.getHours())}:${pad2(now.getMinutes())}`;
}

function isoDay(d) {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

function calendarDay(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text ?? '');
  if (!m) return null;
  const day = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return day.getMonth() === Number(m[2]) - 1 ? day : null;
}

function momentOf(text) {
  const stored = STORED_UTC.exec(text ?? '');
  if (!stored && !/^\d{4}-\d{2}-\d{2}T/.test(text ?? '')) return null;
  const date = new Date(stored ? `${stored[1]}T${stored[2]}Z` : text);
  return Number.isNaN(date.getTime()) ? null : date;
}

function sameDay(a, b) {
  return isoDay(a) === isoDay(b);
}

function dateText(d) {
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

// The day a reminder next rings, "YYYY-MM-DD", as the dashboard says it: "Today",
// "Tomorrow", or the weekday and date ("Mon 16 Mar"); a text that is no date comes back as it
// is.
const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export function dayLabel(date, now = new Date()) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date ?? '');
  if (!m) return date ?? '';
  const day = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const days = Math.round((day - today) / 86_400_000);
  if (days === 0) return 'Today';
  if (days === 1) return 'Tomorrow';
  const year = day.getFullYear() === today.getFullYear() ? '' : ` ${day.getFullYear()}`;
  return `${WEEKDAYS[day.getDay()]} ${day.getDate()} ${MONTHS[day.getMonth()]}${year}`;
}

// A reminder's repeat pattern as the pharmacist reads it: a date is a one-time reminder for
// that day ("Once, 15 Dec 2026"); a "once" without a date rings on the first day its time
// comes ("Once"); the rest are named as they are ("Daily", "Every Monday").
export function repeatLabel(pattern) {
  if (!pattern) return '';
  if (calendarDay(pattern)) return `Once, ${formatDate(pattern)}`;
  const named = { once: 'Once', daily: 'Daily', weekly: 'Weekly' };
  if (named[pattern]) return named[pattern];
  if (/^(Sun|Mon|Tues|Wednes|Thurs|Fri|Satur)day$/.test(pattern)) return `Every ${pattern}`;
  return pattern;
}
