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
  const stored = STORED_UTC.exec(text);
  const date = new Date(stored ? `${stored[1]}T${stored[2]}Z` : text);
  if (Number.isNaN(date.getTime())) return text;
  const day = `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
  const today = `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
  const time = formatTime12(`${date.getHours()}:${pad2(date.getMinutes())}`);
  return `${day === today ? 'Today' : day}, ${time}`;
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
