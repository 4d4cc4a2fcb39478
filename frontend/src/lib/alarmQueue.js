// The alarms waiting in the alarm panel and the panel's own state, as plain values and pure
// functions (the stores and the panel hold the values).
//
// Queue: the alarms not yet closed, newest first. The first is the one shown. The same
// reminder for the same patient (same key) delivered again replaces its earlier entry
// instead of queueing twice, and becomes the newest.
//
// Panel: { key, view, code, phone, verifying, refused, generation }. `key` is the key of the alarm
// the panel was set up for; when the shown alarm's key differs, the panel starts over in
// the "info" view with no code and no number. `view` is "info", "phone" (the code, then the
// number) or "outcome" (recording the call without revealing). `phone` is null until a
// number is revealed; `refused` is the refusal's text after a failed reveal ("" otherwise),
// until the code is changed.
// `generation` counts these fresh starts, so that the answer to a reveal asked for an
// earlier alarm is recognised and dropped.

export function alarmKey(alarm) {
  return alarm ? `${alarm.id}-${alarm.patient_id}` : '';
}

export function addAlarm(queue, alarm) {
  const key = alarmKey(alarm);
  return [alarm, ...queue.filter((a) => alarmKey(a) !== key)];
}

export function closeShown(queue) {
  return queue.slice(1);
}

export const freshPanel = Object.freeze({
  key: '',
  view: 'info',
  code: '',
  phone: null,
  verifying: false,
  refused: '',
  generation: 0,
});

function startOver(panel, key) {
  return { ...freshPanel, key, generation: panel.generation + 1 };
}

// The panel for the alarm now shown (null when none): unchanged for the same key.
export function followAlarm(panel, alarm) {
  const key = alarmKey(alarm);
  return key === panel.key ? panel : startOver(panel, key);
}

// Any way of closing: the panel forgets the alarm, its code and its number.
export function closePanel(panel) {
  return startOver(panel, '');
}

export function contact(panel) {
  return { ...panel, view: 'phone' };
}

export function recordOutcome(panel) {
  return { ...panel, view: 'outcome' };
}

// "Back" keeps the typed code.
export function back(panel) {
  return { ...panel, view: 'info' };
}

export function typeCode(panel, code) {
  return { ...panel, code, refused: '' };
}

export function canReveal(panel) {
  return panel.key !== '' && panel.code !== '' && !panel.verifying;
}

export function revealStarted(panel) {
  return { ...panel, verifying: true };
}

// Applies the answer of a reveal asked for in `generation`: the number when ok, else the
// refusal's text. An answer that comes after the
// panel has started over (a newer alarm, or a close) is dropped: `stale` is then true and
// the panel is returned unchanged, so a number is only ever shown for its own patient.
export function revealAnswered(panel, generation, ok, value) {
  if (generation !== panel.generation) return { panel, stale: true };
  return {
    panel: {
      ...panel,
      verifying: false,
      refused: ok ? '' : String(value || 'refused'),
      phone: ok ? String(value ?? '') : panel.phone,
    },
    stale: false,
  };
}
