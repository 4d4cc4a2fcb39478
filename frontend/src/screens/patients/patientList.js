// Small rules of the patient list and the patient detail screen.
import { SessionStore } from '../../lib/stores.js';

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

// The list's sorts and page sizes, as the back-end's finder names them.
export const SORTS = [
  { value: 'name', label: 'Name A–Z' },
  { value: 'updated', label: 'Recently updated' },
];
export const PAGE_SIZES = [10, 25, 50];
const SORT_KEY = 'dosarin.patients.sort';
const PAGE_SIZE_KEY = 'dosarin.patients.pageSize';

function stored(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function store(key, value) {
  try {
    globalThis.localStorage?.setItem(key, String(value));
  } catch {
    // A page without storage keeps the choice until it is closed.
  }
}

// The list as the user left it: search text, sort, page size and page. Sort and page size
// are remembered across starts; the search and the page while the page lives, so going to a
// patient and back finds the list where it was.
const view = { text: '', page: 1, sort: null, pageSize: null };

export function listView() {
  const sort = view.sort ?? stored(SORT_KEY);
  const size = view.pageSize ?? Number(stored(PAGE_SIZE_KEY));
  return {
    text: view.text,
    page: view.page,
    sort: SORTS.some((s) => s.value === sort) ? sort : 'name',
    pageSize: PAGE_SIZES.includes(size) ? size : 25,
  };
}

export function keepListView({ text, page, sort, pageSize }) {
  if (sort !== view.sort && sort) store(SORT_KEY, sort);
  if (pageSize !== view.pageSize && pageSize) store(PAGE_SIZE_KEY, pageSize);
  Object.assign(view, { text, page, sort, pageSize });
}

// The search and the page are forgotten at sign-out; the choices of sort and size stay.
export function forgetListSearch() {
  view.text = '';
  view.page = 1;
}
SessionStore.subscribe((session) => {
  if (!session.isLoggedIn) forgetListSearch();
});

// "Showing 26–50 of 10,000", or "" for an empty list.
export function showingText(total, page, pageSize) {
  if (!total) return '';
  const from = (page - 1) * pageSize + 1;
  const to = Math.min(total, page * pageSize);
  const n = (x) => x.toLocaleString('en-US');
  return `Showing ${n(from)}–${n(to)} of ${n(total)}`;
}
