// The time of the last synchronisation as the web view's local date-and-time text; "Never"
// when there is none. The sync log stores the database's UTC time as "YYYY-MM-DD HH:MM:SS"
// (no offset), which a plain Date parse would take for local time, so that form is read as
// UTC; RFC 3339 texts carry their own offset. A text that is no time at all comes back as
// it is.
const STORED_UTC = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})$/;

export function formatSyncTime(text) {
  if (!text) return 'Never';
  const stored = STORED_UTC.exec(text);
  const date = new Date(stored ? `${stored[1]}T${stored[2]}Z` : text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleString();
}
