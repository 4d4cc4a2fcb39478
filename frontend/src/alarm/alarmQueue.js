// The alarms open in the alarm panel and the panel's own state, as plain values and pure
// functions (the stores and the panel hold the values).
//
// Queue: the alarms not yet closed, the one shown first. The alarm shown stays until it is
// closed, whatever later checks bring; the others wait behind it in the order they fell due,
// oldest first: by `order`, [check, time of day, arrival] (see alarms.js). Within the check
// that brought the alarm shown, the oldest of that check comes first. The same reminder
// for the same patient (same key) delivered again updates its entry where it stands instead
// of queueing twice.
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

function before(a, b) {
  const x = a.order ?? [];
  const y = b.order ?? [];
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if (x[i] === y[i]) continue;
    if (x[i] === undefined) return true;
    if (y[i] === undefined) return false;
    return x[i] < y[i];
  }
  return false;
}

export function addAlarm(queue, alarm) {
  const key = alarmKey(alarm);
  const at = queue.findIndex((a) => alarmKey(a) === key);
  if (at >= 0) {
    // Where it stands, with its place in line and its notice.
    const copy = [...queue];
    copy[at] = { ...alarm, order: queue[at].order, notice: queue[at].notice };
    return copy;
  }
  if (queue.length === 0) return [alarm];
  // The alarms of one check arrive within moments of each other: among them the oldest is
  // shown first. Any other alarm shown stays, being worked.
  const sameCheck = alarm.order?.[0] !== undefined && alarm.order[0] === queue[0].order?.[0];
  let i = sameCheck ? 0 : 1;
  while (i < queue.length && !before(alarm, queue[i])) i++;
  return [...queue.slice(0, i), alarm, ...queue.slice(i)];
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
