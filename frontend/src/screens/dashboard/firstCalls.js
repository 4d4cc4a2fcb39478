// What the dashboard and its cards ask for as they open, operation and arguments: asked for
// ahead of it at start (App.svelte), while the page is still being built, so that the first
// screen finds its answers in. A call whose arguments differ from these is simply made again.
import { prefetch } from '../../lib/backend.js';

export const dashboardFirstCalls = [
  ['AuthService.GetLocalRecords', []],
  ['CallService.GetTodaysCallsPage', [0, 50]],
  ['CallService.GetLateList', [0, 1]],
  ['PatientService.GetPatientCount', []],
  ['MedicationService.GetActiveMedicationCount', []],
  ['ReminderService.GetActiveReminderCount', []],
  ['SyncService.CheckNetwork', []],
  ['ReminderService.GetUpcomingReminders', [5]],
];

// Resolves once every one of them is answered, or has failed.
export function prefetchDashboard() {
  return Promise.allSettled(dashboardFirstCalls.map(([name, args]) => prefetch(name, args)));
}
