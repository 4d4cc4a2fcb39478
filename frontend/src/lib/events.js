// The page's two event listeners, registered once at load for the life of the page.
import { on } from './backend.js';
import { SyncProgressStore } from './stores.js';
import { receiveAlarm } from '../alarm/alarms.js';

export function handleReminderAlarm(payload) {
  console.log('Reminder alarm received:', payload);
  receiveAlarm(payload);
}

export function handleSyncProgress(payload) {
  const progress = payload?.progress ?? 0;
  SyncProgressStore.update((s) => ({
    ...s,
    isSyncing: progress < 100,
    progress,
    message: payload?.message ?? '',
  }));
}

let registered = false;

export function registerEventListeners() {
  if (registered) return;
  registered = true;
  on('reminder:alarm', handleReminderAlarm);
  on('sync:progress', handleSyncProgress);
}
