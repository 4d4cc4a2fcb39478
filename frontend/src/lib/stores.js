// The four shared stores. They are created once when the page loads and live as long as the
// page, so their values survive moving between screens.
import { writable } from 'svelte/store';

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
