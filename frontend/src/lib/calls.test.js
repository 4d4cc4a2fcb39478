import { describe, expect, it } from 'vitest';
import { CallError } from './backend.js';
import { canSave, historyRow, outcomeRequest, refusalText, suggestedRecallTime, todaysCallStatus } from './calls.js';

describe('outcomeRequest and canSave', () => {
  const base = { patientId: 7, reminderId: 12, note: '  left a message ', choice: '30m', time: '16:45' };

  // The ring-again choice goes out only for a call that did not get through on a reminder.
  it.each([
    ['Reached', {}, ''],
    ['Wrong number', { choice: 'at' }, ''],
    ['No answer', {}, '30m'],
    ['Call back later', { choice: '2h' }, '2h'],
    ['Call back later', { choice: 'at' }, '16:45'],
    ['No answer', { choice: '' }, ''],
    ['No answer', { reminderId: 0 }, ''],
  ])('%s %j -> recall %j', (outcome, change, recall) => {
    const request = outcomeRequest({ ...base, outcome, ...change });
    expect(request).toEqual({
      patient_id: 7,
      reminder_id: change.reminderId ?? 12,
      outcome,
      note: 'left a message',
      recall,
    });
  });

  it.each([
    [{ outcome: '' }, false],
    [{ outcome: 'Busy' }, false],
    [{ outcome: 'Reached', note: 'x'.repeat(501) }, false],
    [{ outcome: 'Reached', note: 'x'.repeat(500) }, true],
    [{ outcome: 'No answer', choice: 'at', time: '' }, false],
    [{ outcome: 'No answer', choice: 'at', time: '09:30' }, true],
    [{ outcome: 'Reached', choice: 'at', time: '' }, true], // no ring-again for a reached call
    [{ outcome: 'No answer', reminderId: 0, choice: 'at', time: '' }, true],
  ])('canSave %j -> %s', (change, expected) => {
    expect(canSave({ ...base, ...change })).toBe(expected);
  });
});

describe('texts', () => {
  // Refusals are told apart by their kind: the same words with another kind read as said.
  it.each([
    ['invalid security code', 'wrong_code', 'Security code is incorrect.'],
    ['invalid security code: 2 tries left before a wait of 60 seconds', 'refused', 'Security code is incorrect. 2 tries left before a wait of 60 seconds.'],
    ['invalid security code: 1 try left before a wait of 120 seconds', 'refused', 'Security code is incorrect. 1 try left before a wait of 120 seconds.'],
    ['Too many wrong codes. Try again in 60 seconds.', 'locked_out', 'Too many wrong codes. Try again in 60 seconds.'],
    ['not signed in', 'not_signed_in', 'not signed in'],
    ['invalid security code', undefined, 'invalid security code'],
    ['invalid security code: 2 tries left before a wait of 60 seconds', undefined, 'invalid security code: 2 tries left before a wait of 60 seconds'],
    ['', undefined, 'Security code is incorrect.'],
  ])('refusalText(%j, %s) -> %j', (text, kind, expected) => {
    expect(refusalText(new CallError(text, kind))).toBe(expected);
  });

  it('history rows of calls and of reveals', () => {
    const now = new Date(2026, 11, 14, 15, 0);
    const at = new Date(2026, 11, 14, 10, 5).toISOString();
    const recall = new Date(2026, 11, 14, 10, 35).toISOString();
    expect(
      historyRow({ kind: 'call', at, account_email: 'a@p.test', outcome: 'No answer', note: 'voicemail', recall_at: recall }, now),
    ).toEqual({ kind: 'call', title: 'No answer', detail: 'voicemail \u00b7 Rings again Today, 10:35 AM', when: 'Today, 10:05 AM', who: 'a@p.test', tone: 'warning' });
    expect(historyRow({ kind: 'call', at, outcome: 'Reached', note: '' }, now)).toMatchObject({ detail: '', tone: 'success' });
    expect(historyRow({ kind: 'reveal', at, screen: 'alarm panel', succeeded: true }, now)).toMatchObject({
      title: 'Phone revealed \u2014 alarm panel',
      detail: '',
    });
    expect(historyRow({ kind: 'reveal', at, screen: 'patient detail', succeeded: false, detail: '' }, now)).toMatchObject({
      title: 'Reveal refused \u2014 patient detail',
      detail: 'invalid security code',
      tone: 'error',
    });
    // The caregiver's number is named as such.
    expect(historyRow({ kind: 'reveal', at, screen: 'patient detail', succeeded: true, whose: 'caregiver' }, now).title).toBe(
      "Caregiver's phone revealed \u2014 patient detail",
    );
    expect(historyRow({ kind: 'reveal', at, screen: 'patient detail', succeeded: false, whose: 'caregiver' }, now).title).toBe(
      "Caregiver's phone: reveal refused \u2014 patient detail",
    );
    expect(historyRow({ kind: 'reveal', at, screen: 'alarm panel', succeeded: false, detail: 'locked out', attempts: 37 }, now)).toMatchObject({
      detail: 'locked out (37 attempts)',
    });
  });

  it('the status of a call on today\'s list', () => {
    const now = new Date(2026, 11, 14, 15, 0);
    expect(todaysCallStatus({ last_outcome: '', recall_at: '' }, now)).toBe('Not called yet');
    const recall = new Date(2026, 11, 14, 16, 30).toISOString();
    expect(todaysCallStatus({ last_outcome: 'No answer', recall_at: recall }, now)).toBe('No answer \u00b7 again 4:30 PM');
  });

  it('the suggested time for "At a time…" is an hour on, on five minutes, and never tomorrow', () => {
    expect(suggestedRecallTime(new Date(2026, 11, 14, 9, 2))).toBe('10:05');
    expect(suggestedRecallTime(new Date(2026, 11, 14, 22, 55))).toBe('23:55');
    expect(suggestedRecallTime(new Date(2026, 11, 14, 22, 56))).toBe('');
    expect(suggestedRecallTime(new Date(2026, 11, 14, 23, 30))).toBe('');
  });
});
