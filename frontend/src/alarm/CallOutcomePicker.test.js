// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';
import { get } from 'svelte/store';

const recorded = [];
let answer;
vi.mock('../lib/backend.js', () => ({
  errorText: (err) => (typeof err === 'string' ? err : String(err?.message ?? err)),
  CallService: {
    RecordCallOutcome: (request) => {
      recorded.push(request);
      return answer(request);
    },
  },
}));

const { default: CallOutcomePicker } = await import('./CallOutcomePicker.svelte');
const { NoticeStore } = await import('../lib/stores.js');
const { CallsChangedStore } = await import('../lib/calls.js');

let component;
let saved;

function open(props) {
  saved = [];
  component = mount(CallOutcomePicker, {
    target: document.body,
    props: { idPrefix: 't', patientId: 7, patientName: 'Ada Obi', onsaved: (r) => saved.push(r), ...props },
  });
  flushSync();
}

const radio = (value) => document.querySelector(`input[type="radio"][value="${value}"]`);
const labelOf = (input) => input.closest('label').textContent.trim();
const saveButton = () => [...document.querySelectorAll('button')].find((b) => /Save/.test(b.textContent));
function choose(value) {
  radio(value).click();
  flushSync();
}
async function submit() {
  document.querySelector('form').dispatchEvent(new Event('submit', { cancelable: true }));
  for (let i = 0; i < 4; i++) await tick();
  flushSync();
}

beforeEach(() => {
  recorded.length = 0;
  NoticeStore.set([]);
  answer = async (request) => ({ id: 1, ...request, recall_at: '', account_email: 'demo@pharmacy.test' });
});

afterEach(() => {
  unmount(component);
  document.body.innerHTML = '';
});

describe('CallOutcomePicker', () => {
  it('"No answer" on a reminder offers ring-again in one step; "At a time…" sends the time typed', async () => {
    open({ reminderId: 12 });
    expect([...document.querySelectorAll('input[name="t-outcome"]')].map(labelOf)).toEqual([
      'Reached',
      'No answer',
      'Call back later',
      'Wrong number',
    ]);
    expect(saveButton().disabled).toBe(true);
    expect(document.querySelector('input[name="t-recall"]')).toBeNull();

    choose('No answer');
    expect([...document.querySelectorAll('input[name="t-recall"]')].map(labelOf)).toEqual([
      'Not again today',
      'In 30 minutes',
      'In 2 hours',
      'At a time\u2026',
    ]);
    expect(radio('30m').checked).toBe(true);
    choose('at');
    const time = document.getElementById('t-recall-time');
    time.value = '';
    time.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(saveButton().disabled).toBe(true);
    time.value = '16:45';
    time.dispatchEvent(new Event('input', { bubbles: true }));
    const note = document.getElementById('t-note');
    expect(document.querySelector('label[for="t-note"]').textContent).toBe('Note (optional)');
    note.value = 'voicemail';
    note.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    const changesBefore = get(CallsChangedStore);
    await submit();

    expect(recorded).toEqual([{ patient_id: 7, reminder_id: 12, outcome: 'No answer', note: 'voicemail', recall: '16:45' }]);
    expect(saved).toHaveLength(1);
    expect(get(NoticeStore).map((n) => [n.type, n.title, n.message])).toEqual([['success', 'Call recorded', 'Ada Obi: No answer']]);
    expect(get(CallsChangedStore)).toBe(changesBefore + 1);
    expect(radio('No answer').checked).toBe(false); // ready for the next call
  });

  it('shows the back-end\'s refusal as it is and keeps what was chosen', async () => {
    answer = async () => {
      throw 'choose a time later today';
    };
    open({ reminderId: 12 });
    choose('Call back later');
    choose('2h');
    await submit();
    expect(document.querySelector('[role="alert"]').textContent).toBe('choose a time later today');
    expect(radio('Call back later').checked).toBe(true);
    expect(saved).toEqual([]);
    expect(get(NoticeStore)).toEqual([]);
  });

  it('without a reminder there is no ring-again; on the detail screen one can be picked', async () => {
    open({ reminderId: 0 });
    choose('No answer');
    expect(document.querySelector('input[name="t-recall"]')).toBeNull();
    unmount(component);
    document.body.innerHTML = '';

    open({ reminders: [{ id: 31, title: 'Refill needed: Metformin', reminder_time: '09:00' }] });
    choose('No answer');
    expect(document.querySelector('input[name="t-recall"]')).toBeNull();
    const select = document.getElementById('t-reminder');
    expect([...select.options].map((o) => o.textContent)).toEqual(['None', 'Refill needed: Metformin (9:00 AM)']);
    select.selectedIndex = 1;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    expect(radio('30m').checked).toBe(true);
    await submit();
    expect(recorded.at(-1)).toMatchObject({ reminder_id: 31, outcome: 'No answer', recall: '30m' });
  });
});
