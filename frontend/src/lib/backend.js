// The page's one way to the back-end: bound operations by "Service.Operation" name and
// named events. Calls are the text {name, args}, answered with {result} or {error}: in the
// desktop window through its script channel (window.webkit.messageHandlers.dosarin), in
// browser mode (`dosarin --serve`) as POSTs to /bridge/call over HTTP; the window answers
// such POSTs from its dosarin://app scheme as well. Events come from the desktop host as
// window.__dosarin.emit(name, payload), and in browser mode as server-sent events from
// /bridge/events. Every call returns a promise that resolves with the operation's JSON
// result or rejects with a CallError: the error's text and its kind.

import { listHeadReader } from './listHead.js';

const listeners = new Map(); // event name -> Set of listeners
let eventSource = null;

function dispatch(name, payload) {
  const set = listeners.get(name);
  if (!set) return;
  for (const listener of [...set]) {
    try {
      listener(payload);
    } catch (err) {
      console.error(`Listener for "${name}" failed:`, err);
    }
  }
}

// Called by the desktop host, one event at a time, on the page's thread.
const hostSide = {
  emit(name, payload) {
    dispatch(name, payload);
  },
};

if (typeof window !== 'undefined') window.__dosarin = hostSide;

// Inside the desktop window, whose host pushes events itself.
function inWindow() {
  return typeof window !== 'undefined' && window.location?.protocol === 'dosarin:';
}

// A failed call. Its message is the error's text as the back-end words it, shown as it is;
// its kind is what the page tells refusals apart by, never the text: the answer's "kind"
// ("locked_out", "wrong_code", "already_exists", ...), or "other" for an error of no
// particular kind, a call that could not be sent among them.
export class CallError extends Error {
  constructor(text, kind) {
    super(text);
    this.name = 'CallError';
    this.kind = typeof kind === 'string' && kind !== '' ? kind : 'other';
  }
}

// The text of a failed call or of any other error, for notices and error lines.
export function errorText(err) {
  if (typeof err === 'string') return err;
  return err?.message ?? String(err ?? '');
}

// Lets the page draw what just changed before a long task: the next frame, then a moment
// for what else waits on that frame; 50 ms where no frame comes (a hidden page draws none).
function nextPaint() {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 50);
    if (typeof requestAnimationFrame === 'function')
      requestAnimationFrame(() => {
        clearTimeout(timer);
        setTimeout(resolve, 1);
      });
  });
}

// Reads a list answer as it arrives: its first head.count entries go to head.onHead as soon
// as they are in, unless the whole answer came at once (then only the full list is given).
async function readWithHead(response, head) {
  if (!response.body?.getReader) return response.json();
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const scan = listHeadReader(head.count);
  let text = '';
  let first = null;
  for (;;) {
    const { done, value } = await reader.read();
    if (first) {
      if (!done) {
        try {
          head.onHead(first);
        } catch (err) {
          console.error('The first entries could not be shown:', err);
        }
        await nextPaint();
      }
      first = null;
    }
    if (done) break;
    const piece = decoder.decode(value, { stream: true });
    text += piece;
    first = scan.push(piece);
  }
  text += decoder.decode();
  return JSON.parse(text);
}

// The desktop window's script channel, where there is one: the same call text, answered with
// the same answer text, carried far faster than a response of the window's scheme for large
// answers.
function scriptChannel() {
  return typeof window !== 'undefined' ? window.webkit?.messageHandlers?.dosarin : undefined;
}

async function sendByScript(channel, name, args) {
  let body;
  try {
    body = JSON.parse(await channel.postMessage(JSON.stringify({ name, args })));
  } catch (err) {
    throw new CallError(errorText(err));
  }
  return resultOf(body);
}

// The answer's result, or its error thrown as a CallError.
function resultOf(body) {
  if (body && Object.hasOwn(body, 'error')) throw new CallError(errorText(body.error), body.kind);
  return body?.result;
}

// Answers asked for ahead of the screen that will want them (screens/firstCalls.js: the first
// screen while the page is still being built, a new one while the one before still shows):
// the next call of the same operation with the same arguments within PREFETCH_MS takes the
// answer, or asks again if it was a failure.
const PREFETCH_MS = 2000;
const prefetched = new Map(); // "name args" -> { answer, at }
const keyOf = (name, args) => `${name} ${JSON.stringify(args)}`;

// Returns the answer's promise (for waiting on; the answer is the next call's).
export function prefetch(name, args) {
  const answer = carry(name, args);
  answer.catch(() => {}); // a failure is for the call that takes it, if one does
  prefetched.set(keyOf(name, args), { answer, at: Date.now() });
  return answer;
}

function send(name, args, head) {
  const key = keyOf(name, args);
  const early = prefetched.get(key);
  if (early) {
    prefetched.delete(key);
    if (Date.now() - early.at < PREFETCH_MS) return early.answer.catch(() => carry(name, args, head));
  }
  return carry(name, args, head);
}

// head (optional, for list operations): { count, onHead(entries) }, see readWithHead; the
// script channel hands the whole answer at once, so head is not used there.
async function carry(name, args, head) {
  const channel = scriptChannel();
  if (channel) return sendByScript(channel, name, args);
  let response;
  try {
    response = await fetch('/bridge/call', {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, args }),
    });
  } catch (err) {
    throw new CallError(errorText(err));
  }
  if (!response.ok) throw new CallError(`request failed with status ${response.status}`);
  let body;
  try {
    body = head ? await readWithHead(response, head) : await response.json();
  } catch (err) {
    throw new CallError(errorText(err));
  }
  return resultOf(body);
}

function watchServerEvent(name) {
  if (inWindow() || typeof EventSource === 'undefined') return;
  if (!eventSource) eventSource = new EventSource('/bridge/events', { withCredentials: true });
  eventSource.addEventListener(name, (event) => {
    let payload;
    try {
      payload = JSON.parse(event.data);
    } catch {
      payload = event.data;
    }
    dispatch(name, payload);
  });
}

// Registers a listener for a named event; returns a function that removes it.
export function on(eventName, listener) {
  let set = listeners.get(eventName);
  if (!set) {
    set = new Set();
    listeners.set(eventName, set);
    watchServerEvent(eventName);
  }
  set.add(listener);
  return () => set.delete(listener);
}

export const PatientService = {
  AddMedications: (patientId, input) => send('PatientService.AddMedications', [patientId, input]),
  CreateFullPatient: (request) => send('PatientService.CreateFullPatient', [request]),
  // Answers the token that undoes the delete for a while (0: nothing was deleted).
  DeletePatient: (id) => send('PatientService.DeletePatient', [id]),
  // One page of the list: { text, sort: 'name' | 'updated', page_size: 10 | 25 | 50, page }
  // answered with { total, page, page_size, rows }.
  FindPatients: (query) => send('PatientService.FindPatients', [query]),
  GetPatient: (id) => send('PatientService.GetPatient', [id]),
  GetPatientCount: () => send('PatientService.GetPatientCount', []),
  // head: { count, onHead } gets the first entries of a long list early (not sent).
  GetPatients: (head) => send('PatientService.GetPatients', [], head),
  // screen ("patient detail" or "alarm panel") names the reveal's origin in the audit;
  // whose ("patient", the default, or "caregiver") the number revealed.
  RevealPhone: (id, code, screen, whose) =>
    send(
      'PatientService.RevealPhone',
      whose !== undefined ? [id, code, screen ?? null, whose] : screen !== undefined ? [id, code, screen] : [id, code],
    ),
  SearchPatients: (text) => send('PatientService.SearchPatients', [text]),
  // Puts back what a delete (patient, medication or reminder) took out, by its token.
  UndoDelete: (token) => send('PatientService.UndoDelete', [token]),
  // A phone left empty keeps the stored number.
  UpdatePatient: (patient) => send('PatientService.UpdatePatient', [patient]),
};

export const MedicationService = {
  DeleteMedication: (id) => send('MedicationService.DeleteMedication', [id]),
  GetActiveMedicationCount: () => send('MedicationService.GetActiveMedicationCount', []),
  GetMedicationList: () => send('MedicationService.GetMedicationList', []),
  GetMedicationsByPatient: (patientId) =>
    send('MedicationService.GetMedicationsByPatient', [patientId]),
  // reminders: "move" (to the new course's dates) or "keep".
  UpdateMedication: (medication, reminders) => send('MedicationService.UpdateMedication', [medication, reminders]),
};

export const ReminderService = {
  DeleteReminder: (id) => send('ReminderService.DeleteReminder', [id]),
  GetActiveReminderCount: () => send('ReminderService.GetActiveReminderCount', []),
  GetReminders: () => send('ReminderService.GetReminders', []),
  GetRemindersByPatient: (patientId) => send('ReminderService.GetRemindersByPatient', [patientId]),
  // A page of every reminder in GetReminders' order: { total, entries }.
  GetRemindersPage: (offset, limit) =>
    send('ReminderService.GetRemindersPage', offset === undefined ? [] : [offset, limit ?? null]),
  GetUpcomingReminders: (limit) => send('ReminderService.GetUpcomingReminders', [limit]),
  SaveReminder: (reminder) => send('ReminderService.SaveReminder', [reminder]),
  ToggleReminder: (id) => send('ReminderService.ToggleReminder', [id]),
};

export const CallService = {
  // One whole list ("today", "late" or "history", which alone reads the filter) as CSV text.
  ExportCallList: (list, filter) => send('CallService.ExportCallList', [list, filter ?? {}]),
  // A page of every recorded call and removal, newest first: { total, entries }.
  GetCallHistory: (filter, offset, limit) =>
    send('CallService.GetCallHistory', offset === undefined ? [filter] : [filter, offset, limit ?? null]),
  // The report over local dates from..to (the last 30 days when left out).
  GetCallReport: (from, to) => send('CallService.GetCallReport', from === undefined ? [] : [from, to ?? null]),
  // A page of the history: { total, entries }, `limit` entries after the first `offset`.
  GetContactHistory: (patientId, offset, limit) =>
    send('CallService.GetContactHistory', offset === undefined ? [patientId] : [patientId, offset, limit ?? null]),
  // A page of the late-refill list, oldest first: { total, entries }.
  GetLateList: (offset, limit) =>
    send('CallService.GetLateList', offset === undefined ? [] : [offset, limit ?? null]),
  GetTodaysCalls: () => send('CallService.GetTodaysCalls', []),
  GetTodaysCallsPage: (offset, limit) =>
    send('CallService.GetTodaysCallsPage', offset === undefined ? [] : [offset, limit ?? null]),
  RecordCallOutcome: (request) => send('CallService.RecordCallOutcome', [request]),
  // "Remove from list" with a reason: { patient_id, reason, note }.
  RemoveFromLateList: (request) => send('CallService.RemoveFromLateList', [request]),
  // "Remind me in 10 minutes": the reminder rings again without an outcome; answers when.
  SnoozeReminder: (reminderId) => send('CallService.SnoozeReminder', [reminderId]),
};

export const AuthService = {
  FinishImport: () => send('AuthService.FinishImport', []),
  GetCachedAuth: () => send('AuthService.GetCachedAuth', []),
  GetLocalRecords: () => send('AuthService.GetLocalRecords', []),
  Login: (email, appAuthCode) => send('AuthService.Login', [email, appAuthCode]),
  Logout: () => send('AuthService.Logout', []),
  // shown: the counts as GetLocalRecords gave them; nothing is removed if they changed.
  RemoveLocalRecords: (code, shown) => send('AuthService.RemoveLocalRecords', [code, shown ?? {}]),
};

export const NotificationService = {
  TestAlarm: () => send('NotificationService.TestAlarm', []),
};

export const UpdateService = {
  CheckForUpdate: () => send('UpdateService.CheckForUpdate', []),
  GetCurrentVersion: () => send('UpdateService.GetCurrentVersion', []),
};

export const SyncService = {
  CheckNetwork: () => send('SyncService.CheckNetwork', []),
  GetPendingUploads: () => send('SyncService.GetPendingUploads', []),
  GetSyncStatus: () => send('SyncService.GetSyncStatus', []),
  SyncToCloud: () => send('SyncService.SyncToCloud', []),
};

// Start at login: whether the program is registered, and the person's choice, which the
// program's later starts keep.
export const SystemAutostart = {
  IsEnabled: () => send('SystemAutostart.IsEnabled', []),
  TurnOff: () => send('SystemAutostart.TurnOff', []),
  TurnOn: () => send('SystemAutostart.TurnOn', []),
};
