// The filter in JavaScript's hands: shelving-eq.wasm (the plug-ins' instance over the module's own
// design and kernel) and the copying of float blocks in and out of its memory. Shared by the
// AudioWorklet processor, the page and the tests under node.

// The four controls in token order, as the LV2 plug-in declares them: the range a host shows
// (min, max) and the module's default. The worklet needs them before any wasm is loaded; the tests
// hold them to the wasm's own table. As AudioParams the corners go past the shown range
// (paramMax: the largest float, AudioParam's own default), so that the module's clamp alone
// bounds them, at half the rate, as it does for the tool and the plug-ins.
const FLOAT_MAX = 3.4028234663852886e38;
export const CONTROLS = Object.freeze([
  { name: 'LowFreq', label: 'Low shelf corner', unit: 'Hz', min: 20, max: 20000, paramMax: FLOAT_MAX, default: 500, log: true },
  { name: 'LowGain', label: 'Low shelf gain', unit: 'dB', min: -20, max: 20, paramMax: 20, default: -10, log: false },
  { name: 'HighFreq', label: 'High shelf corner', unit: 'Hz', min: 20, max: 20000, paramMax: FLOAT_MAX, default: 4000, log: true },
  { name: 'HighGain', label: 'High shelf gain', unit: 'dB', min: -20, max: 20, paramMax: 20, default: 2, log: false },
].map(Object.freeze));

// The module's exports from the wasm file's bytes or a compiled module; it imports nothing.
export function instantiateFilter(bytesOrModule) {
  const module = bytesOrModule instanceof WebAssembly.Module
    ? bytesOrModule : new WebAssembly.Module(bytesOrModule);
  const instance = new WebAssembly.Instance(module, {});
  instance.exports._initialize();
  return instance.exports;
}

// One filter instance: mono (1 channel) or stereo (2) at a sample rate.
export class ShelvingFilter {
  constructor(exports, sampleRate, channels) {
    this.exports = exports;
    this.channels = channels;
    this.handle = exports.seq_open(sampleRate, channels);
    if (this.handle === 0) throw new RangeError(`no filter at ${sampleRate} Hz, ${channels} channels`);
    this.frames = exports.seq_buffer_frames();
    this.pointers = [exports.seq_samples(this.handle, 0), exports.seq_samples(this.handle, 1)];
    this.views = null;
    // The first n frames of each view, kept for the last n (a worklet's quanta are all alike), so
    // that a quantum allocates nothing.
    this.heads = null;
    this.headFrames = 0;
    // The controls last given (as floats, as the wasm takes them); NaN until the first call.
    this.applied = new Float32Array(4).fill(NaN);
  }

  // LowFreq, LowGain, HighFreq, HighGain; redesigns only when one changed. The comparison is made
  // here too, so that an unchanged quantum does not even call into the wasm.
  set(values) {
    const a = this.applied;
    const v0 = Math.fround(values[0]);
    const v1 = Math.fround(values[1]);
    const v2 = Math.fround(values[2]);
    const v3 = Math.fround(values[3]);
    if (v0 === a[0] && v1 === a[1] && v2 === a[2] && v3 === a[3]) return;
    a[0] = v0; a[1] = v1; a[2] = v2; a[3] = v3;
    this.exports.seq_set(this.handle, v0, v1, v2, v3);
  }

  reset() { this.exports.seq_reset(this.handle); }

  close() {
    if (this.handle !== 0) this.exports.seq_close(this.handle);
    this.handle = 0;
  }

  // The views of the two buffers, made again if the memory has grown: that detaches them, and a
  // detached view has length 0 (a cheaper test than reading memory.buffer, a quantum or two).
  buffers() {
    if (this.views === null || this.views[0].length === 0) {
      const memory = this.exports.memory.buffer;
      this.views = this.pointers.map((p) => new Float32Array(memory, p, this.frames));
      this.heads = null;
    }
    return this.views;
  }

  // The first n frames of each buffer (n > 0).
  headsOf(n) {
    if (this.heads === null || this.headFrames !== n || this.heads[0].length === 0) {
      this.heads = this.buffers().map((v) => v.subarray(0, n));
      this.headFrames = n;
    }
    return this.heads;
  }

  // Filters frames of inputs[c] into outputs[c] (Float32Arrays, one per channel; an input may be
  // missing, as silence). outputs may be the inputs. A whole input of at most seq_buffer_frames()
  // (a render quantum) is copied as it is, with no view of a part of it made.
  process(inputs, outputs, frames) {
    for (let done = 0; done < frames;) {
      const n = Math.min(this.frames, frames - done);
      const heads = this.headsOf(n);
      for (let c = 0; c < this.channels; ++c) {
        const input = inputs[c];
        if (!input) heads[c].fill(0);
        else if (done === 0 && input.length === n) heads[c].set(input);
        else heads[c].set(input.subarray(done, done + n));
      }
      this.exports.seq_run(this.handle, n);
      // seq_run allocates nothing, but a view is checked again rather than trusted.
      const after = this.headsOf(n);
      for (let c = 0; c < this.channels; ++c) outputs[c].set(after[c], done);
      done += n;
    }
  }
}

// The value the module applies for a control at a rate.
export function clampControl(exports, token, value, sampleRate) {
  return exports.seq_clamp(token, value, sampleRate);
}

// The same, compiled off the main thread's critical path (browsers refuse to compile all but tiny
// modules synchronously there).
export async function instantiateFilterAsync(bytes) {
  const { instance } = await WebAssembly.instantiate(bytes, {});
  instance.exports._initialize();
  return instance.exports;
}
