// Small rules of the patient list and the patient detail screen.

export const PATIENTS_PER_PAGE = 10;
export const MEDICATIONS_PER_PAGE = 5;

// First character of the first and of the last name; nothing for an empty name.
export function initials(patient) {
  return `${(patient?.first_name ?? '').charAt(0)}${(patient?.last_name ?? '').charAt(0)}`;
}

export function fullName(patient) {
  return `${patient?.first_name ?? ''} ${patient?.last_name ?? ''}`;
}

// The row's second line: the masked phone, then " · " and the address when there is one.
export function contactLine(patient) {
  return patient?.address ? `${patient.phone ?? ''} · ${patient.address}` : (patient?.phone ?? '');
}

export function pageCount(length, perPage) {
  return Math.ceil(length / perPage);
}

// The entries of page `page` (counted from 1).
export function pageOf(list, page, perPage) {
  return list.slice((page - 1) * perPage, page * perPage);
}

// The medication page index (from 0) to show after the list changed length: the same page
// while it still holds an entry, else the last page that does (0 for an empty list).
export function clampPageIndex(index, length, perPage) {
  const last = Math.max(0, pageCount(length, perPage) - 1);
  return Math.min(Math.max(0, index), last);
}

// Calls whose answers replace one shown value (the list, the detail records): only the
// latest call's answer may be applied; an older one that arrives late is dropped.
//   const latest = latestOnly();
//   const ticket = latest.next(); const list = await call(); if (latest.isCurrent(ticket)) ...
export function latestOnly() {
  let last = 0;
  return {
    next: () => ++last,
    isCurrent: (ticket) => ticket === last,
  };
}

// A list operation's result: null (the back-end's empty list) becomes [].
export function listOf(result) {
  return Array.isArray(result) ? result : [];
}
