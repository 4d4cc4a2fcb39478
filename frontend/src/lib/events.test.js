import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeAudio } from './fakeAudio.js';
import { handleReminderAlarm, handleSyncProgress } from './events.js';
import { AlarmStore, NoticeStore, SyncProgressStore } from './stores.js';
import { isAlarmTonePlaying, stopAlarmTone } from './alarmTone.js';

describe('event "reminder:alarm"', () => {
  let contexts;
  beforeEach(() => {
    vi.useFakeTimers();
    contexts = installFakeAudio();
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => {
    stopAlarmTone();
    NoticeStore.set([]);
    AlarmStore.set(null);
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('two deliveries give two alarm notices, one tone, and the second alarm in the store', () => {
    handleReminderAlarm({
      id: 7,
      title: 'Refill due',
      patient_id: 3,
      patient_name: 'Ada Obi',
      medication_name: 'Amoxicillin',
      reminder_time: '14:30',
      repeat_pattern: 'daily',
    });
    handleReminderAlarm({
      id: 0,
      title: 'Test',
      patient_id: 0,
      patient_name: '',
      medication_name: '',
      reminder_time: '09:05',
      repeat_pattern: '',
    });
    expect(contexts).toHaveLength(1);
    expect(isAlarmTonePlaying()).toBe(true);
    expect(get(NoticeStore).map(({ type, title, message }) => ({ type, title, message }))).toEqual([
      {
        type: 'alarm',
        title: 'Reminder: Ada Obi',
        message: 'Amoxicillin \u2014 2:30 PM. Click the bell to take action.',
      },
      {
        type: 'alarm',
        title: 'Reminder: Unknown',
        message: 'Medication \u2014 9:05 AM. Click the bell to take action.',
      },
    ]);
    expect(get(AlarmStore)).toEqual({
      id: 0,
      title: 'Test',
      patient_id: 0,
      patient_name: 'Unknown',
      medication_name: 'Medication',
      reminder_time: '09:05',
      repeat_pattern: '',
    });
    vi.advanceTimersByTime(60_000);
    expect(get(NoticeStore)).toHaveLength(2); // alarm notices stay
    expect(console.log).toHaveBeenCalledWith('Reminder alarm received:', expect.objectContaining({ id: 7 }));
  });

  it('still shows the notice and the alarm when no audio context can be made', () => {
    globalThis.AudioContext = undefined;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    handleReminderAlarm({ id: 1, patient_name: 'A', medication_name: 'B', reminder_time: '08:00' });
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
