import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeAudio } from './fakeAudio.js';
import { forgetAudioContext, isAlarmTonePlaying, startAlarmTone, stopAlarmTone, warmAlarmTone } from './alarmTone.js';

const close = (a, b) => Math.abs(a - b) < 1e-9;

describe('alarm tone', () => {
  let contexts;
  beforeEach(() => {
    vi.useFakeTimers();
    contexts = installFakeAudio();
  });
  afterEach(() => {
    forgetAudioContext();
    vi.useRealTimers();
    delete globalThis.AudioContext;
  });

  it('plays batches of five 600/800 Hz square-wave pairs through a 0.3 master gain', () => {
    startAlarmTone();
    expect(isAlarmTonePlaying()).toBe(true);
    expect(contexts).toHaveLength(1);
    const ctx = contexts[0];
    const master = ctx.gains[0];
    expect(master.gain.value).toBe(0.3);
    expect(master.outputs).toEqual([ctx.destination]);

    expect(ctx.oscillators).toHaveLength(10);
    ctx.oscillators.forEach((osc, i) => {
      const start = i * 0.4;
      expect(osc.type).toBe('square');
      expect(osc.frequency.value).toBe(i % 2 === 0 ? 600 : 800);
      expect(close(osc.startAt, start) && close(osc.stopAt, start + 0.4)).toBe(true);
      const noteGain = osc.outputs[0];
      expect(noteGain.outputs).toEqual([master]);
      const [set, up, down] = noteGain.gain.events;
      expect(set[0] === 'set' && set[1] === 0 && close(set[2], start)).toBe(true);
      expect(up[0] === 'ramp' && up[1] === 0.5 && close(up[2], start + 0.05)).toBe(true);
      expect(down[0] === 'ramp' && down[1] === 0 && close(down[2], start + 0.35)).toBe(true);
    });
  });

  it('starts once however often it is asked, and continues without a gap', () => {
    startAlarmTone();
    startAlarmTone();
    expect(contexts).toHaveLength(1);
    const ctx = contexts[0];
    // The next batch is scheduled 1 s before the first one (4 s of notes) runs out.
    ctx.currentTime = 2.9;
    vi.advanceTimersByTime(2999);
    expect(ctx.oscillators).toHaveLength(10);
    ctx.currentTime = 3.0;
    vi.advanceTimersByTime(1);
    expect(ctx.oscillators).toHaveLength(20);
    expect(close(ctx.oscillators[10].startAt, 4.0)).toBe(true);
    expect(ctx.oscillators[10].frequency.value).toBe(600);
    // When the page's timer runs late, the batch after the late one follows at once,
    // still starting exactly where the previous one ends.
    ctx.currentTime = 11.5;
    vi.advanceTimersByTime(4000);
    expect(ctx.oscillators).toHaveLength(30);
    vi.advanceTimersByTime(1); // the zero-delay timer
    expect(ctx.oscillators).toHaveLength(40);
    expect(close(ctx.oscillators[20].startAt, 8.0)).toBe(true);
    expect(close(ctx.oscillators[30].startAt, 12.0)).toBe(true);
  });

  it('stops: silences the notes, suspends the context, and a pending timer schedules nothing more', () => {
    startAlarmTone();
    const first = contexts[0];
    const master = first.gains[0];
    stopAlarmTone();
    expect(isAlarmTonePlaying()).toBe(false);
    expect(master.disconnected).toBe(true);
    expect(first.state).toBe('suspended');
    vi.advanceTimersByTime(10_000);
    expect(first.oscillators).toHaveLength(10);

    // The next tone reuses the context, resumed, through a master gain of its own.
    startAlarmTone();
    expect(contexts).toHaveLength(1);
    expect(first.state).toBe('running');
    expect(first.gains.filter((g) => g.outputs[0] === first.destination)).toHaveLength(1);
    stopAlarmTone();
    stopAlarmTone(); // stopping twice is harmless
  });

  it('is warmed ahead of the first alarm: made once, suspended until the tone starts', () => {
    warmAlarmTone();
    warmAlarmTone();
    expect(contexts).toHaveLength(1);
    expect(contexts[0].state).toBe('suspended');
    expect(isAlarmTonePlaying()).toBe(false);
    startAlarmTone();
    expect(contexts).toHaveLength(1);
    expect(contexts[0].state).toBe('running');
  });

  it('reports a context that cannot be created and stays silent', () => {
    globalThis.AudioContext = class {
      constructor() {
        throw new Error('no audio device');
      }
    };
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    startAlarmTone();
    expect(isAlarmTonePlaying()).toBe(false);
    expect(errors).toHaveBeenCalledWith('Failed to play alarm:', expect.any(Error));
    errors.mockRestore();
  });
});
