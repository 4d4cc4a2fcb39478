// Notices (toasts). Ids come from one page-wide counter; every notice but an alarm removes
// itself 4 s after it was shown.
import { NoticeStore } from './stores.js';

export const NOTICE_LIFETIME_MS = 4000;

let lastNoticeId = 0;

// Appends { type, title, message, action } and returns the new notice's id. `action` is the
// label of the notice's one button besides its cross ("Open the alarm", "Undo"), or empty;
// `onAction`, when given, is what the button does (the notice then goes), otherwise it opens
// the alarm panel. `lifetime` (ms) replaces the usual 4 s.
export function showNotice({ type, title = '', message = '', action = '', onAction = null, lifetime = NOTICE_LIFETIME_MS }) {
  const id = ++lastNoticeId;
  NoticeStore.update((list) => [...list, { id, type, title, message, action, onAction }]);
  if (type !== 'alarm') setTimeout(() => dismissNotice(id), lifetime);
  return id;
}

// How long a delete's notice offers "Undo".
export const UNDO_LIFETIME_MS = 10_000;

// Removes the notice with that id if it is still there.
export function dismissNotice(id) {
  NoticeStore.update((list) => (list.some((n) => n.id === id) ? list.filter((n) => n.id !== id) : list));
}

// Changes the title and message of a notice still on screen.
export function updateNotice(id, { title, message }) {
  NoticeStore.update((list) => list.map((n) => (n.id === id ? { ...n, title, message } : n)));
}

// "Clear all": every notice goes; returns whether an alarm notice was among them.
export function dismissAllNotices() {
  let alarm = false;
  NoticeStore.update((list) => {
    alarm = list.some((n) => n.type === 'alarm');
    return list.length ? [] : list;
  });
  return alarm;
}
