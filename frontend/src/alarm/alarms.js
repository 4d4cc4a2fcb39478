// Alarms on the page: what a "reminder:alarm" delivery does, and what closing one does.
//
// The alarms raised by one check of the scheduler (the payload's `check`) arrive one after
// another; they share one tone and one notice, which reads "Reminder: <patient>" for one
// alarm and "N calls are due" for several. The panel is drawn first: the notice (which lies
// under the panel's overlay, and whose band makes the page above it shorter) and the tone
// come after the next frame. An alarm notice stays while any of its alarms is open and goes when the
// last of them is closed. "Call now" (the dashboard) opens the panel for a reminder without a
// tone or a notice.
import { get } from 'svelte/store';
import { AlarmQueueStore, closeShownAlarm, pushAlarm } from '../lib/stores.js';
import { alarmKey } from './alarmQueue.js';
import { isTestAlarm } from './classifyAlarm.js';
import { dismissNotice, showNotice, updateNotice } from '../lib/notices.js';
import { startAlarmTone, stopAlarmTone } from './alarmTone.js';
import { formatTime12 } from '../lib/time.js';

export const OPEN_ALARM = 'Open the alarm';

let batches = 0;
let arrivals = 0;
// The check whose alarms are arriving. An alarm's `notice` is the number of its batch; the
// notice shown for a batch is found here once it is on screen.
let current = { check: undefined, batch: 0 };
const noticeOfBatch = new Map();

// After the frame that shows the panel: the tone's set-up must not hold that frame back.
function afterNextFrame(run) {
  if (typeof requestAnimationFrame !== 'function') return void setTimeout(run, 0);
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  requestAnimationFrame(() => setTimeout(once, 0));
  // A hidden page draws no frames; the tone must still start. A visible one waits for its
  // frame, however late it comes (a second at most): what runs here must not join it.
  setTimeout(once, typeof document !== 'undefined' && document.hidden ? 0 : 1000);
}

function subject(alarm) {
  return alarm.title || alarm.medication_name || 'Reminder';
}

// The notice's title and message for the open alarms that share it.
export function alarmNoticeText(alarms) {
  if (alarms.length === 1) {
    const [a] = alarms;
    if (isTestAlarm(a)) return { title: 'Test alarm', message: `${formatTime12(a.reminder_time)} \u2014 nothing is recorded` };
    return { title: `Reminder: ${a.patient_name}`, message: `${subject(a)} \u2014 ${formatTime12(a.reminder_time)}` };
  }
  const names = [...new Set(alarms.map((a) => a.patient_name))];
  const listed = names.slice(0, 2).join(', ');
  const more = names.length > 2 ? ` and ${names.length - 2} more` : '';
  return { title: `${alarms.length} calls are due`, message: `${listed}${more}` };
}

function alarmsOfNotice(queue, notice) {
  return queue.filter((a) => a.notice === notice);
}

// The alarm as the panel holds it, from an event's payload.
export function alarmFromPayload(p) {
  return {
    id: p.id ?? 0,
    title: p.title ?? '',
    patient_id: p.patient_id ?? 0,
    patient_name: p.patient_name || 'Unknown',
    medication_name: p.medication_name ?? '',
    reminder_time: p.reminder_time ?? '',
    repeat_pattern: p.repeat_pattern || '',
  };
}

// One "reminder:alarm" delivery.
export function receiveAlarm(payload) {
  const p = payload ?? {};
  const alarm = alarmFromPayload(p);
  const check = Number.isInteger(p.check) && p.check > 0 ? p.check : undefined;
  const queue = get(AlarmQueueStore);
  const key = alarmKey(alarm);
  const waiting = queue.find((a) => alarmKey(a) === key);
  if (waiting) {
    // Delivered again: its entry is updated where it stands, with its notice.
    pushAlarm(alarm);
    return;
  }
  const sameCheck = check !== undefined && check === current.check;
  if (!sameCheck) current = { check, batch: ++batches };
  const batch = current.batch;
  pushAlarm({ ...alarm, order: [batch, alarm.reminder_time, ++arrivals], notice: batch });
  if (!sameCheck) {
    afterNextFrame(() => {
      const open = alarmsOfNotice(get(AlarmQueueStore), batch);
      if (open.length > 0) noticeOfBatch.set(batch, showNotice({ type: 'alarm', ...alarmNoticeText(open), action: OPEN_ALARM }));
      startAlarmTone();
    });
  } else if (noticeOfBatch.has(batch)) {
    updateNotice(noticeOfBatch.get(batch), alarmNoticeText(alarmsOfNotice(get(AlarmQueueStore), batch)));
  }
}

// "Call now": the panel for a reminder of today's calls, at once, without a tone or a notice.
export function openCall(call) {
  pushAlarm({
    id: call.reminder_id,
    title: call.title ?? '',
    patient_id: call.patient_id,
    patient_name: call.patient_name || 'Unknown',
    medication_name: call.medication_name ?? '',
    reminder_time: call.reminder_time ?? '',
    repeat_pattern: '',
    order: [++batches, call.reminder_time ?? '', ++arrivals],
    notice: 0,
  });
}

// Closes the alarm shown; its notice goes with the last of its alarms, and the tone with
// the last alarm. Returns the alarm shown next, or null.
export function closeAlarm() {
  const closed = get(AlarmQueueStore)[0];
  const next = closeShownAlarm();
  const notice = closed?.notice ? noticeOfBatch.get(closed.notice) : undefined;
  if (notice) {
    const left = alarmsOfNotice(get(AlarmQueueStore), closed.notice);
    if (left.length === 0) {
      dismissNotice(notice);
      noticeOfBatch.delete(closed.notice);
    } else updateNotice(notice, alarmNoticeText(left));
  }
  if (!next) stopAlarmTone();
  return next;
}

// The notice's "Open the alarm": the panel, which is open while any alarm is, takes the focus.
export function openAlarmPanel() {
  document.querySelector('.alarm-card')?.focus();
}
