// The four shared stores, and the alarms waiting behind AlarmStore. They are created once when
// the page loads and live as long as the page, so their values survive moving between screens.
import { writable, get } from 'svelte/store';
import { addAlarm, closeShown } from '../alarm/alarmQueue.js';

export const signedOutSession = Object.freeze({
  isLoggedIn: false,
  email: '',
  pharmacyId: '',
  pharmacyName: '',
});

// The signed-in account; screens show "Dosarin" wherever pharmacyName is empty.
export const SessionStore = writable({ ...signedOutSession });

// Notices on screen, oldest first: { id, type, title, message }.
export const NoticeStore = writable([]);

// Progress of a synchronisation run.
export const SyncProgressStore = writable({
  isOnline: false,
  isSyncing: false,
  progress: 0,
  message: '',
});

// null, or the alarm shown in the alarm panel.
export const AlarmStore = writable(null);

// The alarms not yet closed in the alarm panel, the one shown first and the others in the
// order they fell due; the first is the one AlarmStore holds. Kept for the life of the page.
export const AlarmQueueStore = writable([]);

// An alarm joins the open ones (once per reminder and patient); the one shown stays shown.
export function pushAlarm(alarm) {
  const queue = addAlarm(get(AlarmQueueStore), alarm);
  AlarmQueueStore.set(queue);
  if (get(AlarmStore) !== queue[0]) AlarmStore.set(queue[0]);
}

// Closes the shown alarm and shows the next one still waiting; returns that one, or null
// when none is left.
export function closeShownAlarm() {
  const rest = closeShown(get(AlarmQueueStore));
  AlarmQueueStore.set(rest);
  AlarmStore.set(rest[0] ?? null);
  return rest[0] ?? null;
}

// Fills SessionStore from an AuthSession record.
export function signIn(session) {
  SessionStore.set({
    isLoggedIn: true,
    email: session?.email ?? '',
    pharmacyId: session?.pharmacy_id ?? '',
    pharmacyName: session?.pharmacy_name ?? '',
  });
}

// Signs out on this page only; the cached session stays in the back-end.
export function signOut() {
  SessionStore.set({ ...signedOutSession });
}
