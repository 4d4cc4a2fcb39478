// The alarm tone: batches of five 600 Hz / 800 Hz square-wave pairs (400 ms per note),
// scheduled back to back on the audio context's clock until the tone is stopped. One tone
// plays at a time.

const MASTER_GAIN = 0.3;
const NOTE_GAIN = 0.5;
const NOTE_SECONDS = 0.4;
const RAMP_SECONDS = 0.05;
const PATTERN_HZ = [600, 800];
const PAIRS_PER_BATCH = 5;
// The next batch is scheduled this long before the current one runs out.
const LEAD_SECONDS = 1;

// One audio context for the life of the page: making one costs the web view tens to hundreds
// of milliseconds (the window's sound pipeline), so it is made once, ahead of the first
// alarm where the page can (warmAlarmTone), and suspended while no tone plays.
let context = null;
let master = null;
let playing = false;
let batchTimer = null;

function playNote(ctx, out, frequency, start) {
  const end = start + NOTE_SECONDS;
  const oscillator = ctx.createOscillator();
  oscillator.type = 'square';
  oscillator.frequency.value = frequency;
  const gain = ctx.createGain();
  gain.gain.setValueAtTime(0, start);
  gain.gain.linearRampToValueAtTime(NOTE_GAIN, start + RAMP_SECONDS);
  gain.gain.linearRampToValueAtTime(0, end - RAMP_SECONDS);
  oscillator.connect(gain);
  gain.connect(out);
  oscillator.start(start);
  oscillator.stop(end);
}

function scheduleBatch(ctx, out, start) {
  const notes = PAIRS_PER_BATCH * PATTERN_HZ.length;
  for (let n = 0; n < notes; n++) {
    playNote(ctx, out, PATTERN_HZ[n % PATTERN_HZ.length], start + n * NOTE_SECONDS);
  }
  const at = start + notes * NOTE_SECONDS;
  const delayMs = Math.max(0, (at - ctx.currentTime - LEAD_SECONDS) * 1000);
  batchTimer = setTimeout(() => {
    batchTimer = null;
    // A timer left over from an earlier tone must not feed a newer one.
    if (playing && master === out) scheduleBatch(ctx, out, at);
  }, delayMs);
}

function quietly(run) {
  try {
    Promise.resolve(run()).catch(() => {});
  } catch {
    // ignored: the tone is stopped either way
  }
}

function audioContext() {
  if (context && context.state !== 'closed') return context;
  const AudioContextClass = globalThis.AudioContext ?? globalThis.webkitAudioContext;
  context = new AudioContextClass();
  return context;
}

// Makes the audio context ahead of the first alarm and leaves it suspended; failures are
// left for startAlarmTone to report.
export function warmAlarmTone() {
  if (playing || context) return;
  try {
    const ctx = audioContext();
    if (typeof ctx.suspend === 'function') quietly(() => ctx.suspend());
  } catch {
    context = null;
  }
}

export function startAlarmTone() {
  if (playing) return;
  let ctx;
  try {
    ctx = audioContext();
    const out = ctx.createGain();
    out.gain.value = MASTER_GAIN;
    out.connect(ctx.destination);
    master = out;
  } catch (err) {
    console.error('Failed to play alarm:', err);
    context = null;
    master = null;
    return;
  }
  playing = true;
  // Suspended when warmed or after a stop; a web view may also make it suspended until a
  // user gesture: an alarm must sound.
  if (ctx.state === 'suspended' && typeof ctx.resume === 'function') quietly(() => ctx.resume());
  scheduleBatch(ctx, master, ctx.currentTime);
}

export function stopAlarmTone() {
  playing = false;
  if (batchTimer !== null) {
    clearTimeout(batchTimer);
    batchTimer = null;
  }
  // The notes already scheduled go silent with their master gain; the context is kept for
  // the next alarm, suspended meanwhile.
  const out = master;
  master = null;
  if (out) quietly(() => out.disconnect());
  const ctx = context;
  if (ctx && typeof ctx.suspend === 'function') quietly(() => ctx.suspend());
}

export function isAlarmTonePlaying() {
  return playing;
}

// Tests only: the next tone makes a new context.
export function forgetAudioContext() {
  stopAlarmTone();
  context = null;
}
