// What a screen asks for as it opens, by its route's name (lib/router.js) and params: asked
// for ahead of it (App.svelte) while the page is still being built at start, or while the
// screen before it still shows, and awaited a moment, so that the new screen is drawn once
// with its content rather than first with its loading state and again a frame later. Its own
// calls then take these answers; one whose arguments differ is simply made again.
// firstCalls.test.js checks each list against what its screen asks for.
import { prefetch } from '../lib/backend.js';

// The patient detail's id as the screen reads it: its leading digits, else 0.
function patientIdOf(params) {
  const n = parseInt(params?.id ?? '', 10);
  return Number.isNaN(n) ? 0 : n;
}

export const screenFirstCalls = {
  dashboard: () => [
    ['AuthService.GetLocalRecords', []],
    ['CallService.GetTodaysCallsPage', [0, 50]],
    ['CallService.GetLateList', [0, 1]],
    ['PatientService.GetPatientCount', []],
    ['MedicationService.GetActiveMedicationCount', []],
    ['ReminderService.GetActiveReminderCount', []],
    ['SyncService.CheckNetwork', []],
    ['ReminderService.GetUpcomingReminders', [5]],
  ],
  patientDetail: (params) => {
    const id = patientIdOf(params);
    return [
      ['PatientService.GetPatient', [id]],
      ['MedicationService.GetMedicationsByPatient', [id]],
      ['ReminderService.GetRemindersByPatient', [id]],
    ];
  },
  reminders: () => [['ReminderService.GetRemindersPage', [0, 20]]],
  sync: () => [['SyncService.GetSyncStatus', []]],
  settings: () => [
    ['SyncService.GetPendingUploads', []],
    ['AuthService.GetLocalRecords', []],
    ['UpdateService.GetCurrentVersion', []],
  ],
};

// The network check asks a server on the internet, which may take seconds to answer.
const NOT_WAITED_FOR = new Set(['SyncService.CheckNetwork']);

// Asks for the screen's first calls; resolves once they are answered or have failed (the
// network check aside), or after `ms`. A screen with no list resolves at once.
export function prefetchScreen(name, params, ms) {
  const answers = (screenFirstCalls[name]?.(params) ?? []).map(([op, args]) => [op, prefetch(op, args)]);
  const waited = answers.filter(([op]) => !NOT_WAITED_FOR.has(op)).map(([, answer]) => answer);
  if (waited.length === 0) return Promise.resolve();
  return Promise.race([Promise.allSettled(waited), new Promise((resolve) => setTimeout(resolve, ms))]);
}
