// Injected into the page by winbench_preload.so at document start (WINBENCH_MODE is
// defined in front of it). Reports the load event, and in modes "calls" (the application)
// and "bare-calls" (bare_window --answer) times sequential bound calls made exactly as the
// page makes them: a POST of {name, args} to /bridge/call, the answer read with
// response.json(). The bench's calls go to "/bridge/call?wb" so the host-side clock can
// tell them from the page's own. Mode "bare-script-calls" times bare_window's older channel
// instead: postMessage({id, name, args}) to the "dosarin" handler, answered by the host
// running window.__dosarin.settle(id, ok, value). Modes "reply-calls" (the application) and
// "bare-reply-calls" (bare_window --answer) time the channel the application's page uses:
// the call text posted to a script message handler with a reply ("dosarin", and bare_window's
// "dosarin_reply"), answered with the answer's text, which the page parses.
(() => {
  const report = (text) => window.webkit.messageHandlers.winbench.postMessage(String(text));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  window.addEventListener('load', () => {
    report('loaded');
    if (WINBENCH_MODE.endsWith('calls')) setTimeout(() => run().catch((e) => report(`error ${e}`)), 1500);
    // Mode "list": open the patient list, as a user would after start-up.
    if (WINBENCH_MODE === 'list') setTimeout(() => { location.hash = '#/patients'; }, 1500);
  });

  const waiting = new Map();
  let next = 0;
  function scriptCall(name, args) {
    if (!window.__dosarin)
      window.__dosarin = {
        settle(id, ok, value) {
          const w = waiting.get(id);
          waiting.delete(id);
          if (ok) w.resolve(value);
          else w.reject(value);
        },
      };
    return new Promise((resolve, reject) => {
      const id = `wb${++next}`;
      waiting.set(id, { resolve, reject });
      window.webkit.messageHandlers.dosarin.postMessage(JSON.stringify({ id, name, args }));
    });
  }

  async function replyCall(name, args) {
    const handler = window.webkit.messageHandlers[WINBENCH_MODE === 'reply-calls' ? 'dosarin' : 'dosarin_reply'];
    const body = JSON.parse(await handler.postMessage(JSON.stringify({ name, args })));
    if (body && Object.hasOwn(body, 'error')) throw body.error;
    return body?.result;
  }

  async function call(name, args) {
    if (WINBENCH_MODE === 'bare-script-calls') return scriptCall(name, args);
    if (WINBENCH_MODE.endsWith('reply-calls')) return replyCall(name, args);
    const response = await fetch('/bridge/call?wb', {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, args }),
    });
    if (!response.ok) throw `request failed with status ${response.status}`;
    const body = await response.json();
    if (body && Object.hasOwn(body, 'error')) throw body.error;
    return body?.result;
  }

  // count + 1 calls in a row give count gaps between arrivals at the host; fewer when the
  // time budget (ms) runs out on a busy machine.
  async function series(label, name, count, budget) {
    const first = await call(name, []);
    const bytes = JSON.stringify(first ?? null).length;
    report(`begin ${label}`);
    const t0 = performance.now();
    let calls = 0;
    while (calls <= count && (calls < 2 || performance.now() - t0 < budget)) {
      await call(name, []);
      calls++;
    }
    const total = performance.now() - t0;
    report(`end ${label} op=${name} result_bytes=${bytes} js_total_ms=${Math.round(total)} ` +
           `js_mean_ms=${(total / calls).toFixed(3)}`);
  }

  async function run() {
    const noop = 'UpdateService.GetCurrentVersion';
    const patients = 'PatientService.GetPatients';
    for (let i = 0; i < 100; i++) await call(noop, []);
    await series('noop', noop, 1000, 30000);
    if (WINBENCH_MODE === 'calls') {
      // Idle memory before and after ten large answers: the bench samples the processes
      // while the page waits after each "memory" line.
      await sleep(5000);
      report('memory before');
      await sleep(8000);
      for (let i = 0; i < 10; i++) await call(patients, []);
      await sleep(5000);
      report('memory after');
      await sleep(8000);
    }
    await series('patients', patients, 20, 15000);
    if (WINBENCH_MODE === 'calls')
      await series('medications', 'MedicationService.GetMedicationList', 50, 10000);
    report('done');
  }
})();
