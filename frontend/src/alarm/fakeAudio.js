// A recording stand-in for the Web Audio API, for the alarm tone's tests.
export function installFakeAudio() {
  const contexts = [];

  class FakeParam {
    constructor() {
      this.value = 0;
      this.events = [];
    }
    setValueAtTime(value, time) {
      this.events.push(['set', value, time]);
    }
    linearRampToValueAtTime(value, time) {
      this.events.push(['ramp', value, time]);
    }
  }

  class FakeNode {
    constructor(kind) {
      this.kind = kind;
      this.outputs = [];
    }
    connect(node) {
      this.outputs.push(node);
    }
    disconnect() {
      this.outputs = [];
      this.disconnected = true;
    }
  }

  class FakeAudioContext {
    constructor() {
      this.currentTime = 0;
      this.state = 'running';
      this.destination = new FakeNode('destination');
      this.gains = [];
      this.oscillators = [];
      this.closed = false;
      contexts.push(this);
    }
    createGain() {
      const node = new FakeNode('gain');
      node.gain = new FakeParam();
      this.gains.push(node);
      return node;
    }
    createOscillator() {
      const node = new FakeNode('oscillator');
      node.type = 'sine';
      node.frequency = new FakeParam();
      node.start = (t) => (node.startAt = t);
      node.stop = (t) => (node.stopAt = t);
      this.oscillators.push(node);
      return node;
    }
    suspend() {
      if (this.state !== 'closed') this.state = 'suspended';
      return Promise.resolve();
    }
    resume() {
      if (this.state !== 'closed') this.state = 'running';
      return Promise.resolve();
    }
    close() {
      this.closed = true;
      this.state = 'closed';
      return Promise.resolve();
    }
  }

  globalThis.AudioContext = FakeAudioContext;
  return contexts;
}
