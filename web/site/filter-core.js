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
  }

  // LowFreq, LowGain, HighFreq, HighGain; redesigns only when one changed.
  set(values) {
    this.exports.seq_set(this.handle, values[0], values[1], values[2], values[3]);
  }

  reset() { this.exports.seq_reset(this.handle); }

  close() {
    if (this.handle !== 0) this.exports.seq_close(this.handle);
    this.handle = 0;
  }

  // The views of the two buffers, made again if the memory has grown (which detaches them).
  buffers() {
    const memory = this.exports.memory.buffer;
    if (this.views === null || this.views[0].buffer !== memory) {
      this.views = this.pointers.map((p) => new Float32Array(memory, p, this.frames));
    }
    return this.views;
  }

  // Filters frames of inputs[c] into outputs[c] (Float32Arrays, one per channel; an input may be
  // missing, as silence). outputs may be the inputs.
  process(inputs, outputs, frames) {
    for (let done = 0; done < frames;) {
      const n = Math.min(this.frames, frames - done);
      const views = this.buffers();
      for (let c = 0; c < this.channels; ++c) {
        const input = inputs[c];
        if (input) views[c].set(input.subarray(done, done + n));
        else views[c].fill(0, 0, n);
      }
      this.exports.seq_run(this.handle, n);
      const after = this.buffers();
      for (let c = 0; c < this.channels; ++c) outputs[c].set(after[c].subarray(0, n), done);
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
