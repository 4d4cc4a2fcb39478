// Browser tests: the page as the application serves it in browser mode, against the
// reference cloud service, in Debian's Chromium. One file per screen; the shared start-up
// and helpers are in harness.mjs.
// Usage: node tests/e2e/e2e.mjs <dosarin binary> <dosarin-cloud binary>
//   DOSARIN_E2E_ONLY=patients,reminders runs only those suites (sign-in, dashboard and
//   shell run on one page in that order, so they go together); DOSARIN_E2E_SKIP=calls runs
//   all but those.
import { runSuites } from './harness.mjs';
import signIn from './sign-in.mjs';
import dashboard from './dashboard.mjs';
import shell from './shell.mjs';
import pageSuite from './page.mjs';
import syncSettings from './sync-settings.mjs';
import reminders from './reminders.mjs';
import patients from './patients.mjs';
import calls from './calls.mjs';
import editRecords from './edit-records.mjs';
import callsScreen from './calls-screen.mjs';

await runSuites([signIn, dashboard, shell, pageSuite, syncSettings, reminders, patients, calls, editRecords, callsScreen]);
