// The Calls screen's timings, measured inside the page: a change of location from the
// dashboard to the first frame that shows the late list's first page, and to the first frame
// that shows the report over the last 30 days. Shared by the window (injected by
// winbench_preload.so with WINBENCH_MODE "calls:<runs>") and browser mode
// (bench/calls_screen.mjs adds it as an init script and calls window.__callsBench).
(() => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (selector, what, timeout = 120000) => {
    const end = performance.now() + timeout;
    while (!document.querySelector(selector)) {
      if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(20);
    }
  };
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const fmt = (xs) => `median ${median(xs).toFixed(0)} ms (${xs.map((x) => x.toFixed(0)).join(', ')})`;

  // From the change of location to the first frame in which the selector shows.
  const timeTo = (hash, selector) =>
    new Promise((resolve) => {
      const start = performance.now();
      const check = () => {
        if (document.querySelector(selector)) {
          requestAnimationFrame(() => resolve(performance.now() - start));
          return;
        }
        requestAnimationFrame(check);
      };
      location.hash = hash;
      requestAnimationFrame(check);
    });
  const home = async () => {
    location.hash = '#/';
    await until('[data-stat="late"]', 'the dashboard');
    await sleep(300);
  };

  // runs measurements of each; the results as lines through report(text).
  async function measure(runs, report) {
    const times = { late: [], report: [] };
    for (let i = 0; i < runs; i++) {
      await home();
      times.late.push(await timeTo('#/calls?list=late', 'table[data-list="late"] tbody tr'));
      await home();
      times.report.push(await timeTo('#/calls?list=report', '[data-field="came-back"]'));
    }
    report(`late list, location change -> first page drawn: ${fmt(times.late)}`);
    report(`report (30 days), location change -> drawn: ${fmt(times.report)}`);
  }
  window.__callsBench = measure;

  // In the window: WINBENCH_MODE is "calls:<runs>".
  if (typeof WINBENCH_MODE !== 'undefined' && WINBENCH_MODE.startsWith('calls')) {
    const report = (text) => window.webkit.messageHandlers.winbench.postMessage(String(text));
    window.addEventListener('load', () => {
      report('loaded');
      setTimeout(
        () =>
          measure(Number(WINBENCH_MODE.split(':')[1] || 5), report).then(
            () => report('done'),
            (err) => report(`error ${err && err.message ? err.message : err}`),
          ),
        2000,
      );
    });
  }
})();
