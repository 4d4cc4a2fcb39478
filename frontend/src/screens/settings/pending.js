// The records that wait to be uploaded ({ patients, medications, reminders }, as
// SyncService.GetPendingUploads gives them), counted and put in words.

export function pendingTotal(pending) {
  return (pending?.patients ?? 0) + (pending?.medications ?? 0) + (pending?.reminders ?? 0);
}

// "1 patient, 2 medications, 3 reminders": the kinds that are not zero.
export function describePending(pending) {
  const parts = [];
  const add = (n, one, many) => {
    if (n > 0) parts.push(`${n} ${n === 1 ? one : many}`);
  };
  add(pending?.patients ?? 0, 'patient', 'patients');
  add(pending?.medications ?? 0, 'medication', 'medications');
  add(pending?.reminders ?? 0, 'reminder', 'reminders');
  return parts.join(', ');
}

// "1 record" / "3 records".
export function recordCount(pending) {
  const n = pendingTotal(pending);
  return `${n} ${n === 1 ? 'record' : 'records'}`;
}
