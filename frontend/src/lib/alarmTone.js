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
    if (playing && context === ctx) scheduleBatch(ctx, out, at);
  }, delayMs);
}

function closeQuietly(ctx) {
  try {
    Promise.resolve(ctx.close()).catch(() => {});
  } catch {
    // ignored: the context is dropped either way
  }
}

export function startAlarmTone() {
  if (playing) return;
  let ctx = null;
  try {
    const AudioContextClass = globalThis.AudioContext ?? globalThis.webkitAudioContext;
    ctx = new AudioContextClass();
    const out = ctx.createGain();
    out.gain.value = MASTER_GAIN;
    out.connect(ctx.destination);
    context = ctx;
    master = out;
  } catch (err) {
    console.error('Failed to play alarm:', err);
    if (ctx) closeQuietly(ctx);
    return;
  }
  playing = true;
  // A web view may create the context suspended until a user gesture; an alarm must sound.
  if (context.state === 'suspended' && typeof context.resume === 'function') {
    Promise.resolve(context.resume()).catch(() => {});
  }
  scheduleBatch(context, master, context.currentTime);
}

export function stopAlarmTone() {
  playing = false;
  if (batchTimer !== null) {
    clearTimeout(batchTimer);
    batchTimer = null;
  }
  const ctx = context;
  context = null;
  master = null;
  // A context that cannot be closed is dropped all the same.
  if (ctx) closeQuietly(ctx);
}

export function isAlarmTonePlaying() {
  return playing;
}
