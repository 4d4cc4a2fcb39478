// The time of the last synchronisation in the app's local date-and-time form (lib/time.js); "Never"
// when there is none. The sync log stores the database's UTC time as "YYYY-MM-DD HH:MM:SS"
// (no offset), which a plain Date parse would take for local time, so that form is read as
// UTC; RFC 3339 texts carry their own offset. A text that is no time at all comes back as
// it is.
import { formatDateTime } from '../../lib/time.js';

export function formatSyncTime(text) {
  if (!text) return 'Never';
  return formatDateTime(text);
}
