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

// The network figure asks a server on the internet, which may take seconds to answer.
const NOT_WAITED_FOR = new Set(['SyncService.CheckNetwork']);

// Resolves once every one of them is answered or has failed, the network check aside.
export function prefetchDashboard() {
  const answers = dashboardFirstCalls.map(([name, args]) => [name, prefetch(name, args)]);
  return Promise.allSettled(answers.filter(([name]) => !NOT_WAITED_FOR.has(name)).map(([, answer]) => answer));
}
