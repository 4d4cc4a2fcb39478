import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeAudio } from '../alarm/fakeAudio.js';
import { alarmPayload as payload } from '../alarm/fakeAlarm.js';
import { handleReminderAlarm, handleSyncProgress } from './events.js';
import { closeAlarm, openCall } from '../alarm/alarms.js';
import { AlarmQueueStore, AlarmStore, NoticeStore, SyncProgressStore } from './stores.js';
import { forgetAudioContext, isAlarmTonePlaying } from '../alarm/alarmTone.js';

const notices = () => get(NoticeStore).map(({ type, title, message, action }) => ({ type, title, message, action }));

describe('event "reminder:alarm"', () => {
  let contexts;
  beforeEach(() => {
    vi.useFakeTimers();
    contexts = installFakeAudio();
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => {
    forgetAudioContext();
    NoticeStore.set([]);
    AlarmQueueStore.set([]);
    AlarmStore.set(null);
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('a burst of one check gives one tone, after the panel, and one notice "N calls are due"', () => {
    for (let id = 1; id <= 10; id++) handleReminderAlarm(payload(id, 4, { reminder_time: `0${9 - (id % 3)}:00` }));
    expect(get(AlarmQueueStore)).toHaveLength(10);
    expect(get(AlarmStore).id).toBe(2); // the oldest of the check is shown
    expect(isAlarmTonePlaying()).toBe(false); // not before the panel's frame
    expect(get(NoticeStore)).toEqual([]);
    vi.advanceTimersByTime(100);
    expect(isAlarmTonePlaying()).toBe(true);
    expect(contexts).toHaveLength(1);
    expect(notices()).toEqual([
      { type: 'alarm', title: '10 calls are due', message: 'Patient 2, Patient 5 and 8 more', action: 'Open the alarm' },
    ]);
    // the waiting ones in the order they fell due: time of day within the check
    expect(get(AlarmQueueStore).map((a) => a.reminder_time)).toEqual([...Array(3).fill('07:00'), ...Array(4).fill('08:00'), ...Array(3).fill('09:00')]);

    // A later check: a notice of its own; the tone, already playing, is not made again.
    handleReminderAlarm(payload(11, 5, { title: 'Blood pressure check', medication_name: '', reminder_time: '14:30' }));
    vi.advanceTimersByTime(100);
    expect(contexts).toHaveLength(1);
    expect(notices()[1]).toEqual({ type: 'alarm', title: 'Reminder: Patient 11', message: 'Blood pressure check \u2014 2:30 PM', action: 'Open the alarm' });
    expect(get(AlarmQueueStore).at(-1).id).toBe(11);
    vi.advanceTimersByTime(60_000);
    expect(get(NoticeStore)).toHaveLength(2); // alarm notices stay while their alarms are open
    expect(console.log).toHaveBeenCalledWith('Reminder alarm received:', expect.objectContaining({ id: 7 }));
  });

  it('an alarm notice counts down as its alarms close and goes with the last; the tone with the last alarm', () => {
    handleReminderAlarm(payload(1, 1));
    handleReminderAlarm(payload(2, 1));
    handleReminderAlarm(payload(3, 2));
    vi.advanceTimersByTime(100);
    expect(notices().map((n) => n.title)).toEqual(['2 calls are due', 'Reminder: Patient 3']);
    closeAlarm();
    expect(notices().map((n) => n.title)).toEqual(['Reminder: Patient 2', 'Reminder: Patient 3']);
    closeAlarm();
    expect(notices().map((n) => n.title)).toEqual(['Reminder: Patient 3']);
    expect(isAlarmTonePlaying()).toBe(true);
    closeAlarm();
    expect(get(NoticeStore)).toEqual([]);
    expect(isAlarmTonePlaying()).toBe(false);
  });

  it('the same reminder delivered again in a later check updates its entry: no second notice or alarm', () => {
    handleReminderAlarm(payload(1, 1));
    handleReminderAlarm(payload(2, 1));
    handleReminderAlarm(payload(2, 2, { patient_name: 'Renamed' }));
    vi.advanceTimersByTime(100);
    expect(get(AlarmQueueStore).map((a) => a.patient_name)).toEqual(['Patient 1', 'Renamed']);
    expect(get(NoticeStore)).toHaveLength(1);
  });

  it('the test alarm and an alarm without a medication or a name: no stand-in medication', () => {
    handleReminderAlarm({ id: 0, title: 'Test Alarm \u2014 Refill Reminder', patient_id: 0, patient_name: '', medication_name: '', reminder_time: '09:05', check: 3 });
    expect(get(AlarmStore)).toEqual({
      id: 0,
      title: 'Test Alarm \u2014 Refill Reminder',
      patient_id: 0,
      patient_name: 'Unknown',
      medication_name: '',
      reminder_time: '09:05',
      repeat_pattern: '',
      order: expect.any(Array),
      notice: expect.any(Number),
    });
    expect(get(NoticeStore)).toEqual([]); // the notice after the panel's frame
    vi.advanceTimersByTime(100);
    expect(notices()).toEqual([{ type: 'alarm', title: 'Test alarm', message: '9:05 AM \u2014 nothing is recorded', action: 'Open the alarm' }]);
  });

  it('"Call now" opens the panel for the call at once, without a tone or a notice', () => {
    openCall({ reminder_id: 7, patient_id: 70, patient_name: 'Ada Obi', medication_name: '', title: 'Evening dose', reminder_time: '18:00' });
    vi.advanceTimersByTime(1000);
    expect(get(AlarmStore)).toMatchObject({ id: 7, patient_id: 70, patient_name: 'Ada Obi', title: 'Evening dose', medication_name: '' });
    expect(isAlarmTonePlaying()).toBe(false);
    expect(get(NoticeStore)).toEqual([]);
  });

  it('still shows the notice and the alarm when no audio context can be made', () => {
    globalThis.AudioContext = undefined;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    handleReminderAlarm({ id: 1, patient_name: 'A', medication_name: 'B', reminder_time: '08:00' });
    vi.advanceTimersByTime(100);
    expect(isAlarmTonePlaying()).toBe(false);
    expect(get(NoticeStore)).toHaveLength(1);
    expect(get(AlarmStore).repeat_pattern).toBe('');
    expect(console.error).toHaveBeenCalledWith('Failed to play alarm:', expect.anything());
  });
});

describe('event "sync:progress"', () => {
  it('follows the progress and keeps isOnline', () => {
    SyncProgressStore.set({ isOnline: true, isSyncing: false, progress: 0, message: '' });
    handleSyncProgress({ progress: 10, message: 'Collecting unsynced data...' });
    expect(get(SyncProgressStore)).toEqual({
      isOnline: true,
      isSyncing: true,
      progress: 10,
      message: 'Collecting unsynced data...',
    });
    handleSyncProgress({ progress: 100, message: 'Sync complete!' });
    expect(get(SyncProgressStore)).toEqual({
      isOnline: true,
      isSyncing: false,
      progress: 100,
      message: 'Sync complete!',
    });
  });
});
