// Where the worklet's time goes, under node: the filter on Web Audio's 128-frame quanta of stereo
// noise through ShelvingFilter.process (the worklet's glue: copies in and out of wasm memory, the
// parameter call), then the wasm run alone on the same quanta, then the glue alone (the copies and
// the parameter call, no run). Medians over the rounds, in M frames/s.
//   node bench/web-quanta.mjs --site build/web/web/site [--seconds 60] [--rounds 5] [--quantum 128]
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: {
    site: { type: 'string' }, seconds: { type: 'string', default: '60' },
    rounds: { type: 'string', default: '5' }, quantum: { type: 'string', default: '128' },
  },
});
const { instantiateFilter, ShelvingFilter } = await import(pathToFileURL(join(args.site, 'filter-core.js')));
const exports = instantiateFilter(readFileSync(join(args.site, 'shelving-eq.wasm')));
const rate = 48000;
const quantum = Number(args.quantum);
const frames = Math.floor((Number(args.seconds) * rate) / quantum) * quantum;
const planes = [new Float32Array(frames), new Float32Array(frames)];
let s = 1;
for (const plane of planes) {
  for (let i = 0; i < frames; ++i) { s = (Math.imul(s, 1664525) + 1013904223) >>> 0; plane[i] = ((s | 0) / 2 ** 31) * 0.5; }
}
const out = [new Float32Array(quantum), new Float32Array(quantum)];
const values = new Float32Array([500, -10, 4000, 2]);

// Each contender gets a fresh filter; the same quanta as the worklet's inputs (views of the planes).
const quanta = [];
for (let at = 0; at < frames; at += quantum) quanta.push(planes.map((p) => p.subarray(at, at + quantum)));
const contenders = {
  'process (the worklet glue)': (filter) => {
    for (const q of quanta) { filter.set(values); filter.process(q, out, quantum); }
  },
  'wasm run alone': (filter) => {
    for (let i = 0; i < quanta.length; ++i) exports.seq_run(filter.handle, quantum);
  },
  'glue alone (no run)': (filter) => {
    const views = filter.buffers();
    for (const q of quanta) {
      filter.set(values);
      views[0].set(q[0]); views[1].set(q[1]);
      out[0].set(views[0].subarray(0, quantum)); out[1].set(views[1].subarray(0, quantum));
    }
  },
};
const times = Object.fromEntries(Object.keys(contenders).map((k) => [k, []]));
for (let r = 0; r < Number(args.rounds); ++r) {
  for (const [name, run] of Object.entries(contenders)) {
    const filter = new ShelvingFilter(exports, rate, 2);
    const start = process.hrtime.bigint();
    run(filter);
    times[name].push(Number(process.hrtime.bigint() - start) / 1e9);
    filter.close();
  }
}
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
console.log(`${frames / rate} s of stereo at ${rate} Hz in quanta of ${quantum} frames, node ${process.version}, medians of ${args.rounds}`);
for (const [name, t] of Object.entries(times)) {
  const m = median(t);
  console.log(`${name.padEnd(28)} ${m.toFixed(3)} s  ${(frames / m / 1e6).toFixed(1)} M frames/s  runs: ${t.map((x) => x.toFixed(3)).join(' ')}`);
}
