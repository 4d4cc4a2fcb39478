// Notices (toasts). Ids come from one page-wide counter; every notice but an alarm removes
// itself 4 s after it was shown.
import { NoticeStore } from './stores.js';

export const NOTICE_LIFETIME_MS = 4000;

let lastNoticeId = 0;

// Appends { type, title, message } and returns the new notice's id.
export function showNotice({ type, title = '', message = '' }) {
  const id = ++lastNoticeId;
  NoticeStore.update((list) => [...list, { id, type, title, message }]);
  if (type !== 'alarm') setTimeout(() => dismissNotice(id), NOTICE_LIFETIME_MS);
  return id;
}

// Removes the notice with that id if it is still there.
export function dismissNotice(id) {
  NoticeStore.update((list) => (list.some((n) => n.id === id) ? list.filter((n) => n.id !== id) : list));
}
