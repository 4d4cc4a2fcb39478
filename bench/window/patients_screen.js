// The patient list's timings, measured inside the page: opening "/patients" (from the
// dashboard) to the first page of 10 rows drawn, and single keystrokes in the search box to
// the list redrawn. Shared by the window (injected by winbench_preload.so with
// WINBENCH_MODE "patients:<runs>") and browser mode (bench/patients_screen.mjs adds it as an init
// script and calls window.__patientsBench). The store must hold the bench patients
// "Bench<x> Patient", newest change first from x = 10000 down, so that each keystroke of
// "7234" changes the first row shown. Each figure is "drawn (rows in the DOM)": from the
// action to the next frame after the rows changed, and in brackets to the rows changing.
(() => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // "Drawn": the DOM holds the rows and the next frame has been produced.
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));

  // Resolves with the time at which pred() first holds, checked on every DOM change.
  function when(pred, what, timeout = 120000) {
    return new Promise((resolve, reject) => {
      if (pred()) return resolve(performance.now());
      const timer = setTimeout(() => {
        observer.disconnect();
        reject(new Error(`timed out waiting for ${what}`));
      }, timeout);
      const observer = new MutationObserver(() => {
        if (!pred()) return;
        clearTimeout(timer);
        observer.disconnect();
        resolve(performance.now());
      });
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
  }

  const rows = () => document.querySelectorAll('.patient-row').length;
  const firstName = () => document.querySelector('.patient-name')?.textContent.trim() ?? '';

  async function once(keys) {
    location.hash = '#/';
    await when(() => document.querySelector('[data-stat="patients"]'), 'the dashboard');
    await sleep(500);
    const t0 = performance.now();
    location.hash = '#/patients';
    const inDom = await when(() => rows() === 10, 'the first page');
    await nextFrame();
    const drawn = performance.now();
    // The catalogue loads after the list; let it land before typing.
    await sleep(1500);
    // What one frame costs with nothing changed: the floor under every "drawn" figure.
    const idle = performance.now();
    await nextFrame();
    const idleFrameMs = performance.now() - idle;
    const input = document.getElementById('patient-search');
    input.focus();
    const typed = [];
    for (const key of keys) {
      const before = firstName();
      const t = performance.now();
      input.value += key;
      input.dispatchEvent(new InputEvent('input', { bubbles: true, data: key, inputType: 'insertText' }));
      const inList = await when(() => rows() > 0 && firstName() !== before, `the list for "${input.value}"`);
      await nextFrame();
      typed.push({ text: input.value, ms: performance.now() - t, domMs: inList - t });
      await sleep(300);
    }
    return { openDomMs: inDom - t0, openMs: drawn - t0, idleFrameMs, typed };
  }

  // runs measurements, each reported as one line through report(text).
  async function measure(runs, report, keys = '7234') {
    for (let i = 0; i < runs; i++) {
      const r = await once(keys);
      const typed = r.typed.map((k) => `"${k.text}"=${k.ms.toFixed(0)} (${k.domMs.toFixed(0)})`).join(' ');
      report(
        `run ${i + 1}: open=${r.openMs.toFixed(0)} (${r.openDomMs.toFixed(0)}) ms; keystrokes: ${typed} ms; ` +
          `idle frame ${r.idleFrameMs.toFixed(0)} ms`,
      );
    }
  }
  window.__patientsBench = measure;

  // In the window: WINBENCH_MODE is "patients:<runs>".
  if (typeof WINBENCH_MODE !== 'undefined' && WINBENCH_MODE.startsWith('patients')) {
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
