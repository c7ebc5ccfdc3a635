// The AudioWorklet processor: the filter on each render quantum, whatever its length, mono or
// stereo. Each AudioParam holds a control to its lower bound (and the gains to +20 dB) as the
// module's clamp does; the module's clamp then bounds the corners at half the rate. The four AudioParams are k-rate: their values at the start of a quantum are the controls
// for the whole of it, as an LV2 host's control ports are for a block, so that the output equals
// the LV2 plug-in's run on the same blocks.
import { CONTROLS, instantiateFilter, ShelvingFilter } from './filter-core.js';

class ShelvingEqProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    return CONTROLS.map((c) => ({
      name: c.name, defaultValue: c.default, minValue: c.min, maxValue: c.paramMax, automationRate: 'k-rate',
    }));
  }

  constructor(options) {
    super();
    const { wasm, channels } = options.processorOptions;
    // sampleRate: the context's, a global of the worklet scope.
    this.filter = new ShelvingFilter(instantiateFilter(wasm), sampleRate, channels);
    this.values = new Float32Array(CONTROLS.length);
    this.names = CONTROLS.map((c) => c.name);
    this.silence = new Float32Array(128);
    // The inputs handed to the filter, one per channel: kept, so that a quantum allocates nothing.
    this.inputs = new Array(channels).fill(null);
    this.port.onmessage = (event) => {
      if (event.data === 'reset') this.filter.reset();
    };
  }

  process(inputs, outputs, parameters) {
    const output = outputs[0];
    const frames = output[0].length;
    const names = this.names;
    for (let i = 0; i < names.length; ++i) this.values[i] = parameters[names[i]][0];
    this.filter.set(this.values);
    // No input connected: silence goes in, so the filter's tail still rings out.
    if (this.silence.length !== frames) this.silence = new Float32Array(frames);
    const input = inputs[0];
    for (let c = 0; c < this.inputs.length; ++c) this.inputs[c] = input[c] ?? this.silence;
    this.filter.process(this.inputs, output, frames);
    return true;
  }
}

registerProcessor('shelving-eq', ShelvingEqProcessor);
