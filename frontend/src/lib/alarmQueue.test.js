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
import { AlarmQueueStore, AlarmStore, closeShownAlarm, pushAlarm } from './stores.js';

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

  it('shows the newest; each close brings up the next one still waiting, then nothing', () => {
    pushAlarm(alarm(1, 10));
    pushAlarm(alarm(2, 20));
    pushAlarm(alarm(3, 30));
    expect(shownId()).toBe(3);
    expect(waiting()).toEqual([3, 2, 1]);
    expect(closeShownAlarm()?.id).toBe(2);
    expect([shownId(), waiting()]).toEqual([2, [2, 1]]);
    expect(closeShownAlarm()?.id).toBe(1);
    expect(closeShownAlarm()).toBeNull();
    expect([shownId(), waiting()]).toEqual([null, []]);
    expect(closeShownAlarm()).toBeNull(); // closing with nothing left changes nothing
  });

  it('the same reminder for the same patient queues once, with its latest details, as the newest', () => {
    pushAlarm(alarm(1, 10));
    pushAlarm(alarm(2, 20));
    pushAlarm(alarm(1, 10, { patient_name: 'Renamed' }));
    expect(waiting()).toEqual([1, 2]);
    expect(get(AlarmStore).patient_name).toBe('Renamed');
    // the same reminder id for another patient (the test alarm's id 0) is another alarm
    pushAlarm(alarm(0, 10));
    pushAlarm(alarm(0, 11));
    expect(get(AlarmQueueStore).map((a) => `${a.id}-${a.patient_id}`)).toEqual(['0-11', '0-10', '1-10', '2-20']);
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
