// Injected into the page by winbench_preload.so at document start (WINBENCH_MODE is defined
// in front of it) for bench/reminders_page.sh.
//   mode "alarm":     the test alarm raised from the page through its own protocol, timed
//                     from posting the call, and from the event's arrival in the page, to
//                     the first frame drawn after the alarm panel is in the document.
//   mode "reminders": the reminders screen opened from the dashboard, timed from the change
//                     of location to the first frame with cards, and from scrolling to the
//                     end of the drawn cards to the next ones drawn.
// Page clocks in WebKit count whole milliseconds; each figure is the median of many runs.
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
    // The scheduler's first check must not raise the store's overdue reminders mid-run.
    await call('ReminderService.GetDueReminders');
    if (WINBENCH_MODE === 'alarm') await alarms(host, call);
    else if (WINBENCH_MODE === 'reminders') await remindersScreen(call);
    report('done');
  }

  async function alarms(host, call) {
    // The tone's audio context is made inside the event's handler, before the panel is
    // drawn: its share is timed on its own.
    const audio = [];
    const Real = window.AudioContext;
    if (Real) {
      window.AudioContext = class extends Real {
        constructor(...args) {
          const t = performance.now();
          super(...args);
          audio.push(Math.round(performance.now() - t));
        }
      };
    }
    let arrived = 0;
    const emit = host.emit;
    const handled = [];
    host.emit = function (name, payload) {
      if (name !== 'reminder:alarm') return emit.call(this, name, payload);
      arrived = performance.now();
      const result = emit.call(this, name, payload);
      handled.push(Math.round(performance.now() - arrived));
      return result;
    };
    const fromCall = [];
    const fromEvent = [];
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
    const timeAlarms = async (count) => {
    fromCall.length = 0;
    fromEvent.length = 0;
    handled.length = 0;
    for (let i = 0; i < count; i++) {
      arrived = 0;
      const posted = performance.now();
      call('NotificationService.TestAlarm');
      await until(() => document.querySelector('.alarm-card'));
      await nextFrame();
      const drawn = performance.now();
      fromCall.push(Math.round(drawn - posted));
      fromEvent.push(Math.round(drawn - arrived));
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
      for (const b of document.querySelectorAll('.notice-dismiss')) b.click();
      await until(() => !document.querySelector('.alarm-card'));
      await sleep(150);
    }
    };
    await timeAlarms(40);
    report(`result alarm call_to_panel_drawn_ms ${stats(fromCall)}`);
    report(`result alarm event_to_panel_drawn_ms ${stats(fromEvent)}`);
    report(`result alarm event_handled_ms ${stats(handled)} (tone, notice and store, synchronously)`);
    if (audio.length) report(`result alarm audio_context_made_ms ${stats(audio)}`);
    // The same without sound: the page finds no audio facility and skips the tone.
    window.AudioContext = undefined;
    window.webkitAudioContext = undefined;
    await timeAlarms(20);
    report(`result alarm_without_tone event_to_panel_drawn_ms ${stats(fromEvent)}`);
    report(`result alarm_without_tone event_handled_ms ${stats(handled)}`);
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
