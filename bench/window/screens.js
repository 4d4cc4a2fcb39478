// Each screen's first content drawn, beside its two baselines measured in the same page, for
// bench/screens.sh. Injected at document start: into the window by winbench_preload.so
// (WINBENCH_MODE defined in front of it), into headless Chromium by bench/window/browser.mjs
// ("script" command).
//   mode "start":  reports the load event and then "mark content" once the first content
//                  is drawn: the application's dashboard with every figure, or the bare
//                  program's static page; then "steps ...", where the page's time went.
//   mode "screens:<runs>:<patient id>": every screen opened from the dashboard (the
//                  dashboard itself from Settings), once cold and then <runs> times:
//     first   from the change of location to the first frame drawn after the screen shows
//             its content (not a spinner);
//     static  the same HTML (the screen's main area as it was at its first content) put into
//             the page from memory in place of a static copy of the starting screen, to the
//             next frame;
//     calls   the bridge calls the screen made before its content showed, made again from
//             the page at once through the page's own channel and answered (parsed), with
//             nothing drawn (after each call's name, when its answer came).
//   The goal for each screen: first <= 100 ms and <= 1.5 x (static + calls).
// "Drawn": in the window, when the window first shows the frame that holds the change
// (winbench_preload.so tells); in Chromium, the end of that frame (a requestAnimationFrame,
// then a task after it).
(() => {
  if (typeof WINBENCH_MODE === 'undefined') return;
  const [mode, runsText, patientText] = WINBENCH_MODE.split(':');
  if (mode !== 'start' && mode !== 'screens') return;
  const report = (text) => window.webkit.messageHandlers.winbench.postMessage(String(text));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const q = (selector) => document.querySelector(selector);
  const text = (selector) => q(selector)?.textContent.trim() ?? '';

  // Resolves with the time at which test() first holds, checked on every DOM change.
  function when(test, what, timeout = 120000) {
    return new Promise((resolve, reject) => {
      if (test()) return resolve(performance.now());
      const timer = setTimeout(() => {
        observer.disconnect();
        reject(new Error(`timed out waiting for ${what}`));
      }, timeout);
      const observer = new MutationObserver(() => {
        if (!test()) return;
        clearTimeout(timer);
        observer.disconnect();
        resolve(performance.now());
      });
      observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true, attributes: true });
    });
  }

  // The page's calls while a screen opens, as the texts it sent. In the window the page posts
  // them to its script channel; in browser mode it POSTs them to /bridge/call.
  const channel = window.webkit?.messageHandlers?.dosarin;
  const post = channel?.postMessage;
  // Each entry: { text, sent, answered } (page clock).
  let recorded = null;
  const record = (callText, answer) => {
    if (!recorded) return answer;
    const entry = { text: String(callText), sent: performance.now(), answered: null };
    recorded.push(entry);
    return answer.finally(() => (entry.answered = performance.now()));
  };
  if (channel) {
    channel.postMessage = function (callText) {
      return record(callText, post.call(channel, callText));
    };
  }
  const pageFetch = window.fetch;
  window.fetch = function (input, init) {
    const answer = pageFetch.call(this, input, init);
    if (String(input).endsWith('/bridge/call') && init?.body) return record(init.body, answer);
    return answer;
  };

  // One call made as the page makes it, answered and parsed; resolves with the answer's size.
  async function bridge(callText) {
    let answer;
    if (channel) {
      answer = await post.call(channel, callText);
    } else {
      const response = await pageFetch.call(window, '/bridge/call', {
        method: 'POST',
        credentials: 'include',
        headers: { 'Content-Type': 'application/json' },
        body: callText,
      });
      answer = await response.text();
    }
    JSON.parse(answer);
    return answer.length;
  }

  // In the window, the change timed and a new colour of the page's top-left pixel go into
  // the same frame, and the host says when the window first shows that pixel so.
  const inWindow = Boolean(channel);
  const waiting = new Map();
  window.__winbenchDrawn = (token, ms) => waiting.get(token)?.(ms);
  let tokens = 0;
  let fallbacks = 0;
  let marker = null;
  function stamp() {
    const token = `t${++tokens}`;
    if (inWindow) report(`start ${token}`);
    return { token, t0: performance.now() };
  }
  // Milliseconds from the stamp to the change drawn; called as soon as the DOM holds it.
  function drawn({ token, t0 }) {
    if (!inWindow) return nextFrame().then(() => performance.now() - t0);
    if (!marker) {
      marker = document.createElement('div');
      marker.style.cssText =
        'position:fixed;left:0;top:0;width:2px;height:2px;z-index:2147483647;pointer-events:none';
      document.body.appendChild(marker);
    }
    const n = tokens;
    const colour = [20 + (n % 200), 20 + ((n * 7) % 200), 250].map((c) => c.toString(16).padStart(2, '0')).join('');
    marker.style.background = `#${colour}`;
    return new Promise((resolve) => {
      // A window that never shows it does not answer: the frame's end stands for it.
      const timer = setTimeout(() => {
        waiting.delete(token);
        fallbacks++;
        resolve(performance.now() - t0);
      }, 3000);
      waiting.set(token, (ms) => {
        clearTimeout(timer);
        waiting.delete(token);
        resolve(ms);
      });
      report(`drawn ${token} ${colour}`);
    });
  }

  const dashboardShown = () =>
    ['patients', 'medications', 'reminders', 'network'].every((k) => q(`[data-stat="${k}"]`)) &&
    /\d/.test(text('[data-stat="late"]')) &&
    q('.calls-card') && !q('.calls-card[aria-busy="true"]') &&
    (q('.reminder-list') || q('.dashboard .empty') || q('.upcoming-failed'));

  function screens(patientId) {
    return [
      { name: 'dashboard', hash: '#/', from: '#/settings', shown: dashboardShown },
      { name: 'patients', hash: '#/patients', shown: () => document.querySelectorAll('.patient-row').length >= 10 },
      {
        name: 'patient detail',
        hash: `#/patients/${patientId}`,
        shown: () => q('#medications-heading') && q('#reminders-heading') && !q('.main-area .center-spinner'),
      },
      { name: 'reminders', hash: '#/reminders', shown: () => q('.reminder-card') },
      { name: 'calls', hash: '#/calls', shown: () => q('table[data-list="today"] tbody tr') },
      { name: 'sync', hash: '#/sync', shown: () => q('.connection') },
      {
        name: 'settings',
        hash: '#/settings',
        shown: () => text('[data-fact="version"]') && q('[data-pending]') && q('[data-only-here]'),
      },
    ];
  }
  const startScreen = { hash: '#/', shown: dashboardShown };

  async function go(hash, shown, what) {
    if (location.hash !== hash) location.hash = hash;
    await when(shown, what);
    await nextFrame();
  }

  // Opens the screen from `from`; the figure, the HTML drawn and the calls made, and where
  // the time went: the first call sent, the last answer in, the content in the DOM (from the
  // change of location).
  async function open(screen, from) {
    await go(from.hash, from.shown, `the screen at ${from.hash}`);
    await sleep(600);
    recorded = [];
    const s = stamp();
    const t0 = s.t0;
    location.hash = screen.hash;
    const inDom = await when(screen.shown, screen.name);
    const calls = recorded.filter((c) => c.sent <= inDom);
    recorded = null;
    const ms = await drawn(s);
    // A frame with nothing changed, a moment later: what the screen costs at rest (more
    // than a few ms where something on it keeps moving).
    await sleep(300);
    const idle = performance.now();
    await nextFrame();
    const idleMs = performance.now() - idle;
    const answered = calls.map((c) => c.answered ?? inDom);
    return {
      ms,
      html: q('.main-area').innerHTML,
      calls: calls.map((c) => c.text),
      sentMs: calls.length ? Math.min(...calls.map((c) => c.sent)) - t0 : 0,
      answeredMs: calls.length ? Math.max(...answered) - t0 : 0,
      domMs: inDom - t0,
      idleMs,
    };
  }

  // The starting screen's HTML, itself as a static copy, is replaced by the screen's: what
  // the page does when it changes screens, with nothing but the HTML to draw.
  async function drawStatic(html, from) {
    await go(from.hash, from.shown, `the screen at ${from.hash}`);
    const main = q('.main-area');
    const copy = document.createElement('main');
    copy.className = main.className;
    copy.innerHTML = main.innerHTML;
    main.style.display = 'none';
    main.after(copy);
    await nextFrame();
    await sleep(600);
    const s = stamp();
    copy.innerHTML = html;
    const ms = await drawn(s);
    copy.remove();
    main.style.display = '';
    await nextFrame();
    return ms;
  }

  async function callsAlone(calls, from) {
    await go(from.hash, from.shown, `the screen at ${from.hash}`);
    await sleep(600);
    const t0 = performance.now();
    const each = await Promise.all(calls.map((c) => bridge(c).then((size) => ({ size, ms: performance.now() - t0 }))));
    return { ms: performance.now() - t0, bytes: each.reduce((a, b) => a + b.size, 0), each: each.map((e) => e.ms) };
  }

  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const spread = (xs) => `${Math.round(Math.min(...xs))}-${Math.round(Math.max(...xs))}`;
  const callName = (t) => {
    try {
      return JSON.parse(t).name.replace(/^\w+Service\./, '');
    } catch {
      return '?';
    }
  };

  async function measureScreens(runs, patientId) {
    for (const screen of screens(patientId)) {
      const from = screen.from ? { hash: screen.from, shown: screens(patientId).find((s) => s.hash === screen.from).shown } : startScreen;
      const cold = await open(screen, from);
      const first = [];
      const steps = { sentMs: [], answeredMs: [], domMs: [], idleMs: [] };
      let last = cold;
      for (let i = 0; i < runs; i++) {
        last = await open(screen, from);
        first.push(last.ms);
        for (const k of Object.keys(steps)) steps[k].push(last[k]);
      }
      const statics = [];
      const calls = [];
      const each = last.calls.map(() => []);
      let bytes = 0;
      for (let i = 0; i < runs; i++) {
        statics.push(await drawStatic(last.html, from));
        const c = await callsAlone(last.calls, from);
        calls.push(c.ms);
        c.each.forEach((ms, k) => each[k].push(ms));
        bytes = c.bytes;
      }
      const f = median(first);
      const s = median(statics);
      const c = median(calls);
      const ratio = f / (s + c);
      const met = f <= 100 && ratio <= 1.5;
      report(
        `result screen ${screen.name.replace(' ', '_')} first_ms=${f.toFixed(0)} (${spread(first)}) cold_ms=${cold.ms.toFixed(0)} ` +
          `static_ms=${s.toFixed(0)} (${spread(statics)}) calls_ms=${c.toFixed(0)} (${spread(calls)}) ` +
          `ratio=${ratio.toFixed(2)} goal=${met ? 'met' : 'missed'} ` +
          `steps=[first call sent ${median(steps.sentMs).toFixed(0)}, last answer ${median(steps.answeredMs).toFixed(0)}, ` +
          `content in the DOM ${median(steps.domMs).toFixed(0)}; a frame at rest ${median(steps.idleMs).toFixed(0)}] ` +
          (fallbacks ? `not_drawn_in_time=${fallbacks} ` : '') +
          `calls=[${last.calls.map((c, k) => `${callName(c)}:${median(each[k]).toFixed(0)}`).join(',')}] answer_bytes=${bytes}`,
      );
    }
    await go(startScreen.hash, startScreen.shown, 'the dashboard');
  }

  // At start, where the time went, on the page's clock (ms from its navigation start): its
  // HTML in, its calls sent and the last answered, the load event, the content in the DOM and
  // drawn (the frame after it).
  let loadAt = 0;
  if (mode === 'start') recorded = [];
  function startSteps(domAt, drawnAt) {
    const f = (x) => (x == null || !Number.isFinite(x) ? '-' : x.toFixed(0));
    const nav = performance.getEntriesByType('navigation')[0];
    const calls = recorded ?? [];
    return (
      `steps html=${f(nav?.responseEnd)} calls_sent=${f(Math.min(...calls.map((c) => c.sent)))} ` +
      `last_answer=${f(Math.max(...calls.map((c) => c.answered ?? NaN)))} calls=${calls.length} ` +
      `load=${f(loadAt)} content_in_dom=${f(domAt)} drawn=${f(drawnAt)}`
    );
  }
  window.addEventListener('load', () => {
    report('loaded');
    if (mode === 'start') {
      loadAt = performance.now();
      const bare = !window.__dosarin;
      let domAt = 0;
      when(bare ? () => document.body : dashboardShown, 'the first content')
        .then((at) => ((domAt = at), nextFrame()))
        .then(
          () => {
            report('mark content');
            report(startSteps(domAt, performance.now()));
          },
          (err) => report(`error ${err.message}`),
        );
      return;
    }
    setTimeout(
      () =>
        measureScreens(Number(runsText || 5), Number(patientText || 1)).then(
          () => report('done'),
          (err) => report(`error ${err && err.message ? err.message : err}`),
        ),
      2000,
    );
  });
})();
