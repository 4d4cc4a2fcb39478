// Injected into the page by winbench_preload.so at document start (WINBENCH_MODE is
// defined in front of it). Reports the load event, and in mode "calls" times sequential
// bound calls through the page's own protocol: postMessage({id, name, args}) to the
// "dosarin" handler, answered by the host running window.__dosarin.settle(id, ...). The
// bench's ids start with "wb"; every other answer goes on to the page as before.
(() => {
  const report = (text) => window.webkit.messageHandlers.winbench.postMessage(String(text));
  window.addEventListener('load', () => {
    report('loaded');
    if (WINBENCH_MODE === 'calls') setTimeout(() => run().catch((e) => report(`error ${e}`)), 1500);
    // Mode "list": open the patient list, as a user would after start-up.
    if (WINBENCH_MODE === 'list') setTimeout(() => { location.hash = '#/patients'; }, 1500);
  });

  async function run() {
    const host = window.__dosarin;
    const handler = window.webkit.messageHandlers.dosarin;
    if (!host || !handler) throw 'the page has no bridge';
    const waiting = new Map();
    const settle = host.settle;
    host.settle = function (id, ok, value) {
      const w = waiting.get(id);
      if (!w) return settle.call(this, id, ok, value);
      waiting.delete(id);
      if (ok) w.resolve(value);
      else w.reject(value);
    };
    let next = 0;
    const call = (name, args) =>
      new Promise((resolve, reject) => {
        const id = `wb${++next}`;
        waiting.set(id, { resolve, reject });
        handler.postMessage(JSON.stringify({ id, name, args }));
      });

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

    for (let i = 0; i < 100; i++) await call('UpdateService.GetCurrentVersion', []);
    await series('noop', 'UpdateService.GetCurrentVersion', 1000, 30000);
    await series('medications', 'MedicationService.GetMedicationList', 50, 10000);
    await series('patients', 'PatientService.GetPatients', 20, 15000);
    report('done');
  }
})();
