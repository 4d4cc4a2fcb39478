import { afterEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import {
  back,
  canReveal,
  closePanel,
  contact,
  followAlarm,
  freshPanel,
  revealAnswered,
  revealStarted,
  typeCode,
} from './alarmQueue.js';
import { AlarmQueueStore, AlarmStore, closeShownAlarm, pushAlarm } from '../lib/stores.js';

const alarm = (id, patient_id, more = {}) => ({
  id,
  title: `Reminder ${id}`,
  patient_id,
  patient_name: `Patient ${patient_id}`,
  medication_name: 'Medication',
  reminder_time: '09:30',
  repeat_pattern: 'daily',
  ...more,
});

const shownId = () => get(AlarmStore)?.id ?? null;
const waiting = () => get(AlarmQueueStore).map((a) => a.id);

describe('the alarms waiting in the panel', () => {
  afterEach(() => {
    AlarmQueueStore.set([]);
    AlarmStore.set(null);
  });

  it('the alarm shown stays; later ones wait oldest first; each close brings up the next', () => {
    pushAlarm(alarm(9, 90, { order: [1, '09:30', 0] }));
    pushAlarm(alarm(1, 10, { order: [1, '09:00', 1] })); // the same check: its oldest is shown
    pushAlarm(alarm(2, 20, { order: [2, '08:00', 2] }));
    pushAlarm(alarm(3, 30, { order: [2, '07:30', 3] })); // a later check: waits, by time of day
    pushAlarm(alarm(4, 40, { order: [3, '06:00', 4] }));
    expect(shownId()).toBe(1);
    expect(waiting()).toEqual([1, 9, 3, 2, 4]);
    expect(closeShownAlarm()?.id).toBe(9);
    pushAlarm(alarm(5, 50, { order: [4, '05:00', 5] })); // shown from an older check: it stays
    expect([shownId(), waiting()]).toEqual([9, [9, 3, 2, 4, 5]]);
    expect(closeShownAlarm()?.id).toBe(3);
    expect(closeShownAlarm()?.id).toBe(2);
    expect(closeShownAlarm()?.id).toBe(4);
    expect(closeShownAlarm()?.id).toBe(5);
    expect(closeShownAlarm()).toBeNull();
    expect([shownId(), waiting()]).toEqual([null, []]);
    expect(closeShownAlarm()).toBeNull(); // closing with nothing left changes nothing
  });

  it('the same reminder for the same patient delivered again updates its entry where it stands', () => {
    pushAlarm(alarm(1, 10, { order: [1, '09:00', 1] }));
    pushAlarm(alarm(2, 20, { order: [2, '09:00', 2], notice: 5 }));
    pushAlarm(alarm(3, 30, { order: [3, '09:00', 3] }));
    const shown = get(AlarmStore);
    pushAlarm(alarm(2, 20, { patient_name: 'Renamed', order: [9, '09:00', 9] }));
    expect(waiting()).toEqual([1, 2, 3]);
    expect(get(AlarmQueueStore)[1]).toMatchObject({ patient_name: 'Renamed', order: [2, '09:00', 2], notice: 5 });
    expect(get(AlarmStore)).toBe(shown); // the shown one is untouched
    // the shown one delivered again: its details change, it stays shown
    pushAlarm(alarm(1, 10, { title: 'New title' }));
    expect(get(AlarmStore).title).toBe('New title');
    // the same reminder id for another patient (the test alarm's id 0) is another alarm
    pushAlarm(alarm(0, 10, { order: [10] }));
    pushAlarm(alarm(0, 11, { order: [11] }));
    expect(get(AlarmQueueStore).map((a) => `${a.id}-${a.patient_id}`)).toEqual(['1-10', '2-20', '3-30', '0-10', '0-11']);
  });
});

describe('the panel state', () => {
  // The panel part-way through entering a code for `a`.
  const entering = (a) => ({ ...contact(followAlarm(freshPanel, a)), code: '43' });

  it('a new alarm mid-entry starts over in "info"; the same key keeps view and code', () => {
    const a = alarm(1, 10);
    const panel = entering(a);
    expect(followAlarm(panel, alarm(1, 10, { title: 'changed' }))).toBe(panel);
    const fresh = followAlarm(panel, alarm(2, 20));
    expect(fresh).toMatchObject({ key: '2-20', view: 'info', code: '', phone: null, verifying: false });
    // after a close, even the same alarm shown again starts over
    expect(followAlarm(closePanel(panel), a)).toMatchObject({ key: '1-10', view: 'info', code: '' });
  });

  it('"Back" keeps the code; nothing to reveal without a code, an alarm, or while verifying', () => {
    const panel = entering(alarm(1, 10));
    expect(back(panel)).toMatchObject({ view: 'info', code: '43' });
    expect(canReveal(panel)).toBe(true);
    expect(canReveal({ ...panel, code: '' })).toBe(false);
    expect(canReveal(revealStarted(panel))).toBe(false);
    expect(canReveal(followAlarm(panel, null))).toBe(false);
  });

  it('a reveal answer shows the number, a failure keeps the code, a late answer is dropped', () => {
    const panel = revealStarted(entering(alarm(1, 10)));
    const { generation } = panel;
    expect(revealAnswered(panel, generation, true, '+447700900412')).toEqual({
      panel: { ...panel, verifying: false, phone: '+447700900412' },
      stale: false,
    });
    const wait = 'Too many wrong codes. Try again in 60 seconds.';
    const refused = revealAnswered(panel, generation, false, wait).panel;
    expect(refused).toMatchObject({ verifying: false, refused: wait, phone: null, code: '43' });
    expect(typeCode(refused, '432')).toMatchObject({ refused: '', code: '432' });

    // A newer alarm (or a close) came in while the call was under way.
    for (const later of [followAlarm(panel, alarm(2, 20)), closePanel(panel)]) {
      const answer = revealAnswered(later, generation, true, '+447700900412');
      expect(answer.stale).toBe(true);
      expect(answer.panel).toBe(later);
      expect(answer.panel.phone).toBeNull();
    }
  });
});
