// The patient list's timings, measured inside the page: opening "/patients" (from the
// dashboard) to the first page drawn, single keystrokes in the search box to the list
// redrawn, and the page's memory after paging through 50 pages (where the browser tells it). Shared by the window (injected by winbench_preload.so with
// WINBENCH_MODE "patients:<runs>") and browser mode (bench/patients_screen.mjs adds it as an init
// script and calls window.__patientsBench). The store must hold the bench patients
// "Bench<x> Patient", so that each keystroke of "7234" changes the rows shown. Each figure is "drawn (rows in the DOM)": from the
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
  // What the list shows: its first row and its "Showing a–b of n".
  const shown = () => `${firstName()}|${document.querySelector('.showing')?.textContent ?? ''}`;
  const pageNumber = () => document.querySelector('.page-number')?.textContent ?? '';
  const heap = () => {
    globalThis.gc?.();
    return performance.memory?.usedJSHeapSize;
  };

  async function once(keys) {
    location.hash = '#/';
    await when(() => document.querySelector('[data-stat="patients"]'), 'the dashboard');
    await sleep(500);
    const t0 = performance.now();
    location.hash = '#/patients';
    const inDom = await when(() => rows() >= 10, 'the first page');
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
    if (input.value !== '') {
      input.value = '';
      input.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
      await sleep(1000);
    }
    const typed = [];
    for (const key of keys) {
      const before = shown();
      const t = performance.now();
      // Typed as an edit at the end of the text, the way a key press reaches the field:
      // setting the field's value from a script costs WebKitGTK some 50 ms a time (once the
      // field holds text) that typing does not.
      input.setSelectionRange(input.value.length, input.value.length);
      document.execCommand('insertText', false, key);
      const inList = await when(() => rows() > 0 && shown() !== before, `the list for "${input.value}"`);
      await nextFrame();
      typed.push({ text: input.value, ms: performance.now() - t, domMs: inList - t });
      await sleep(300);
    }
    // 50 pages on, from the first page of the whole list: the heap should not grow with them.
    input.value = '';
    input.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
    await when(() => pageNumber() === '1' && !document.querySelector('.clear'), 'the whole list');
    await sleep(500);
    // The window has no heap figure: its host reads the web process's memory at these marks.
    await globalThis.__benchRss?.('paging before');
    const heapBefore = heap();
    for (let p = 2; p <= 51; p++) {
      [...document.querySelectorAll('.pagination .btn')].at(-1).click();
      await when(() => pageNumber() === String(p), `page ${p}`);
    }
    await sleep(500);
    const heapAfter = heap();
    await globalThis.__benchRss?.('paging after 50 pages');
    const pagingMb = heapBefore === undefined ? null : (heapAfter - heapBefore) / 1e6;
    return { openDomMs: inDom - t0, openMs: drawn - t0, idleFrameMs, typed, pagingMb };
  }

  // runs measurements, each reported as one line through report(text).
  async function measure(runs, report, keys = '7234') {
    for (let i = 0; i < runs; i++) {
      const r = await once(keys);
      const typed = r.typed.map((k) => `"${k.text}"=${k.ms.toFixed(0)} (${k.domMs.toFixed(0)})`).join(' ');
      report(
        `run ${i + 1}: open=${r.openMs.toFixed(0)} (${r.openDomMs.toFixed(0)}) ms; keystrokes: ${typed} ms; ` +
          `idle frame ${r.idleFrameMs.toFixed(0)} ms; heap after 50 pages ` +
          (r.pagingMb === null ? 'not measurable here' : `${r.pagingMb >= 0 ? '+' : ''}${r.pagingMb.toFixed(2)} MB`),
      );
    }
  }
  window.__patientsBench = measure;

  // In the window: WINBENCH_MODE is "patients:<runs>".
  if (typeof WINBENCH_MODE !== 'undefined' && WINBENCH_MODE.startsWith('patients')) {
    const report = (text) => window.webkit.messageHandlers.winbench.postMessage(String(text));
    // No way to collect the script garbage from here: a moment to settle, then the read.
    globalThis.__benchRss = async (label) => {
      await sleep(1500);
      report(`rss ${label}`);
    };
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
