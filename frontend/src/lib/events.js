// The page's two event listeners, registered once at load for the life of the page.
import { on } from './backend.js';
import { SyncProgressStore, pushAlarm } from './stores.js';
import { showNotice } from './notices.js';
import { startAlarmTone } from './alarmTone.js';
import { formatTime12 } from './time.js';

export function handleReminderAlarm(payload) {
  console.log('Reminder alarm received:', payload);
  const p = payload ?? {};
  const patientName = p.patient_name || 'Unknown';
  const medicationName = p.medication_name || 'Medication';
  startAlarmTone();
  showNotice({
    type: 'alarm',
    title: `Reminder: ${patientName}`,
    message: `${medicationName} \u2014 ${formatTime12(p.reminder_time)}. Click the bell to take action.`,
  });
  pushAlarm({
    id: p.id ?? 0,
    title: p.title ?? '',
    patient_id: p.patient_id ?? 0,
    patient_name: patientName,
    medication_name: medicationName,
    reminder_time: p.reminder_time ?? '',
    repeat_pattern: p.repeat_pattern || '',
  });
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
