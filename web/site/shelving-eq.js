// Creates the equaliser as an AudioWorkletNode:
//   import { createShelvingEq } from './shelving-eq.js';
//   const eq = await createShelvingEq(context, { channels: 2, LowGain: -6 });
//   source.connect(eq).connect(context.destination);
//   eq.parameters.get('HighGain').value = 4;
// channels: 1 or 2 (default 2); LowFreq, LowGain, HighFreq, HighGain: starting values (default
// the module's: 500 Hz, -10 dB, 4000 Hz, +2 dB). The worklet and shelving-eq.wasm are loaded from
// beside this file, once per context.
import { CONTROLS } from './filter-core.js';

const wasmBytes = new Map(); // by URL: fetched once per page
const loaded = new WeakMap(); // by context: the worklet added once

function fetchWasm(url) {
  if (!wasmBytes.has(url)) {
    wasmBytes.set(url, fetch(url).then((response) => {
      if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
      return response.arrayBuffer();
    }));
  }
  return wasmBytes.get(url);
}

export { CONTROLS };

export async function createShelvingEq(context, options = {}) {
  const channels = options.channels ?? 2;
  if (channels !== 1 && channels !== 2) throw new RangeError('channels must be 1 or 2');
  const base = options.baseUrl ?? new URL('.', import.meta.url);
  const wasmUrl = new URL('shelving-eq.wasm', base).href;
  if (!loaded.has(context)) {
    loaded.set(context, context.audioWorklet.addModule(new URL('shelving-eq-processor.js', base).href));
  }
  const [bytes] = await Promise.all([fetchWasm(wasmUrl), loaded.get(context)]);
  const parameterData = {};
  for (const c of CONTROLS) {
    if (options[c.name] !== undefined) parameterData[c.name] = options[c.name];
  }
  return new AudioWorkletNode(context, 'shelving-eq', {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [channels],
    channelCount: channels,
    channelCountMode: 'explicit',
    channelInterpretation: 'speakers',
    parameterData,
    processorOptions: { wasm: bytes, channels },
  });
}
