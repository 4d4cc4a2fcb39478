// Injected into the page by winbench_preload.so at document start (WINBENCH_MODE is defined
// in front of it) for bench/reminders_page.sh.
//   mode "alarm":     the test alarm raised from the page through its own protocol, timed
//                     from the event's arrival in the page to the first frame drawn after the
//                     alarm panel is in the document (the first alarm after start on its own),
//                     and from that frame to the tone's start (also timed from the frame
//                     that first shows the card, the one before); then 50 alarms raised by one
//                     check of the scheduler, to the frame with all 50 in the panel.
//   mode "reminders": the reminders screen opened from the dashboard, timed from the change
//                     of location to the first frame with cards, and from scrolling to the
//                     end of the drawn cards to the next ones drawn.
// Page clocks in WebKit count whole milliseconds; each figure is the median of many runs.
// Browser mode's event stream: the page's listener for "reminder:alarm" is wrapped as it is
// added, so the alarm's arrival can be stamped before the page handles it.
const alarmListeners = [];
if (typeof WINBENCH_MODE !== 'undefined' && WINBENCH_MODE === 'alarm-silent') {
  // The same without any audio facility: the page plays no tone.
  window.AudioContext = undefined;
  window.webkitAudioContext = undefined;
}
if (window.EventSource) {
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (name, listener, options) {
    if (name !== 'reminder:alarm') return add.call(this, name, listener, options);
    const wrapped = (event) => {
      wrapped.stamp?.();
      return listener.call(this, event);
    };
    alarmListeners.push(wrapped);
    return add.call(this, name, wrapped, options);
  };
}

(() => {
  const report = (text) => window.webkit.messageHandlers.winbench.postMessage(String(text));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Resolves after the next frame has been produced.
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const until = async (test, ms = 20000) => {
    const end = performance.now() + ms;
    while (!test()) {
      if (performance.now() > end) throw 'timed out';
      await new Promise((r) => requestAnimationFrame(r));
    }
  };
  const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    return `n=${s.length} median=${at(0.5)} p90=${at(0.9)} max=${s[s.length - 1]}`;
  };

  window.addEventListener('load', () => {
    setTimeout(() => run().catch((e) => report(`error ${e}`)), 2500);
  });

  // Calls made as the page makes them: a POST of {name, args} to /bridge/call.
  function protocol() {
    const host = window.__dosarin;
    if (!host) throw 'the page has no bridge';
    const call = async (name, args = []) => {
      const response = await fetch('/bridge/call', {
        method: 'POST',
        credentials: 'include',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name, args }),
      });
      if (!response.ok) throw `request failed with status ${response.status}`;
      const body = await response.json();
      if (body && Object.hasOwn(body, 'error')) throw body.error;
      return body?.result;
    };
    return { host, call };
  }

  async function run() {
    const { host, call } = protocol();
    // The scheduler's first check must not raise the store's overdue reminders mid-run:
    // pause them (the page cannot take due reminders off the scheduler otherwise). A
    // reminder for a later date cannot ring today and stays as it is.
    const p2 = (n) => String(n).padStart(2, '0');
    const now = new Date();
    const today = `${now.getFullYear()}-${p2(now.getMonth() + 1)}-${p2(now.getDate())}`;
    const later = (pattern) => /^\d{4}-\d{2}-\d{2}$/.test(pattern) && pattern > today;
    for (const reminder of (await call('ReminderService.GetReminders')) ?? [])
      if (reminder.is_active && !later(reminder.repeat_pattern)) await call('ReminderService.ToggleReminder', [reminder.id]);
    if (WINBENCH_MODE.startsWith('alarm')) await alarms(host, call);
    else if (WINBENCH_MODE === 'reminders') await remindersScreen(call);
    report('done');
  }

  async function alarms(host, call) {
    // Each "reminder:alarm" delivery is stamped as it reaches the page: in the window through
    // the host's emit, in browser mode (Chromium) through the event stream's listener.
    let arrived = 0;
    let arrivals = 0;
    const stamp = () => {
      arrivals++;
      if (!arrived) arrived = performance.now();
    };
    const emit = host.emit;
    host.emit = function (name, payload) {
      if (name === 'reminder:alarm') stamp();
      return emit.call(this, name, payload);
    };
    for (const listener of alarmListeners) listener.stamp = stamp;
    // When the tone starts: its first note is made on an audio context that is running.
    let toneAt = 0;
    const proto = window.AudioContext?.prototype;
    if (proto) {
      const make = proto.createOscillator;
      proto.createOscillator = function (...args) {
        if (!toneAt) {
          const t = performance.now();
          if (this.state === 'running') toneAt = t;
          else this.addEventListener('statechange', () => !toneAt && this.state === 'running' && (toneAt = performance.now()), { once: false });
        }
        return make.apply(this, args);
      };
    }
    // Baseline: the same wait for a bare box added to the page, i.e. the window's own pace
    // of drawing frames on this machine at this load.
    const bare = [];
    for (let i = 0; i < 20; i++) {
      const t = performance.now();
      const box = document.body.appendChild(document.createElement('div'));
      box.className = 'winbench-box';
      await until(() => document.querySelector('.winbench-box'));
      await nextFrame();
      bare.push(Math.round(performance.now() - t));
      box.remove();
      await sleep(150);
    }
    report(`result alarm baseline_box_drawn_ms ${stats(bare)}`);

    const closeAll = async () => {
      for (let i = 0; i < 200 && document.querySelector('.alarm-card'); i++) {
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
        await new Promise((r) => setTimeout(r, 0));
      }
      await until(() => !document.querySelector('.alarm-card'));
    };
    // Two frames are timed: the one that first shows the card (the frame in which the card
    // entered the page, finished: the next task after it), and the one after it, which also
    // holds what the page adds a frame later (the dimmed page behind the card, the notice).
    const fromEvent = [];
    const cardFrame = [];
    const toneAfter = [];
    const toneAfterCard = [];
    for (let i = 0; i < 40; i++) {
      arrived = 0;
      toneAt = 0;
      call('NotificationService.TestAlarm');
      await until(() => document.querySelector('.alarm-card'));
      await new Promise((r) => setTimeout(r, 0));
      const card = performance.now();
      cardFrame.push(Math.round(card - arrived));
      await nextFrame();
      const drawn = performance.now();
      fromEvent.push(Math.round(drawn - arrived));
      await until(() => toneAt, 3000).catch(() => {});
      if (toneAt) {
        toneAfter.push(Math.round(toneAt - drawn));
        toneAfterCard.push(Math.round(toneAt - card));
      }
      await closeAll();
      await sleep(150);
    }
    report(`result alarm first_alarm_event_to_card_frame_ms ${cardFrame[0]}`);
    report(`result alarm later_alarms_event_to_card_frame_ms ${stats(cardFrame.slice(1))}`);
    report(`result alarm first_alarm_event_to_panel_drawn_ms ${fromEvent[0]}`);
    report(`result alarm later_alarms_event_to_panel_drawn_ms ${stats(fromEvent.slice(1))}`);
    if (toneAfter.length) {
      report(`result alarm tone_start_after_card_frame_ms ${stats(toneAfterCard)} (first ${toneAfterCard[0]})`);
      report(`result alarm tone_start_after_panel_frame_ms ${stats(toneAfter)} (first ${toneAfter[0]})`);
    } else report('# no tone started (no audio facility)');

    // 50 reminders due at one check of the scheduler (its period shortened for the bench):
    // from the first alarm's arrival to the frame with the panel showing all of them.
    // They are set for the first whole minute at least 20 s away, so that all 50 are saved
    // before it comes and the first check in that minute raises them together.
    const at = new Date(Date.now() + 20_000);
    at.setSeconds(0, 0);
    at.setMinutes(at.getMinutes() + 1);
    const time = `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
    const patients = (await call('PatientService.GetPatients')) ?? [];
    const saved = [];
    for (let i = 0; i < 50; i++) {
      const r = await call('ReminderService.SaveReminder', [
        { id: 0, patient_id: patients[i % patients.length].id, medication_id: 0, title: `Bench burst ${i}`, reminder_time: time, repeat_pattern: 'daily', is_active: true },
      ]);
      saved.push(r.id);
    }
    arrived = 0;
    arrivals = 0;
    await until(() => arrived, 120000);
    await until(() => document.querySelector('.alarm-card'));
    await nextFrame();
    const firstDrawn = Math.round(performance.now() - arrived);
    await until(() => document.querySelector('.alarm-count')?.textContent.trim() === '1 of 50', 20000);
    await nextFrame();
    const allDrawn = Math.round(performance.now() - arrived);
    const notices = document.querySelectorAll('.notice[data-type="alarm"]').length;
    report(`result alarm burst_of_${arrivals} first_panel_drawn_ms ${firstDrawn} all_50_drawn_ms ${allDrawn} (alarm notices: ${notices})`);
    await closeAll();
    for (const id of saved) await call('ReminderService.DeleteReminder', [id]);
  }

  async function remindersScreen(call) {
    const t = performance.now();
    const count = ((await call('ReminderService.GetReminders')) ?? []).length;
    report(`# reminders in the store: ${count}; one GetReminders call from the page: ${Math.round(performance.now() - t)} ms`);
    const firstCards = [];
    const toEnd = [];
    let shown = 0;
    for (let i = 0; i < 5; i++) {
      const t0 = performance.now();
      location.hash = '#/reminders';
      await until(() => document.querySelector('.reminder-card'));
      await nextFrame();
      firstCards.push(Math.round(performance.now() - t0));
      shown = document.querySelectorAll('.reminder-card').length;
      // Scrolled to the end of what is drawn: the next slice follows.
      const t1 = performance.now();
      document.querySelector('.list-end')?.scrollIntoView();
      await until(() => document.querySelectorAll('.reminder-card').length > shown);
      await nextFrame();
      toEnd.push(Math.round(performance.now() - t1));
      location.hash = '#/';
      await until(() => !document.querySelector('.reminder-grid'));
      await sleep(1000);
    }
    report(`# cards drawn at first: ${shown} of ${count}`);
    report(`result reminders location_to_first_cards_drawn_ms ${stats(firstCards)}`);
    report(`result reminders scroll_to_end_to_next_cards_drawn_ms ${stats(toEnd)}`);
  }
})();
