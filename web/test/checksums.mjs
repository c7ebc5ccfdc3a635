// The module's pinned checksums from its wasm32 build, under node: the same values as every native
// build's bit-identity tests and the LV2 plug-ins' pinned output, through the very code the
// AudioWorklet runs (filter-core.js over shelving-eq.wasm).
//   node checksums.mjs WEB_BUILD   (the folder holding checksums.wasm and site/)
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

const build = process.argv[2];
const site = join(build, 'site');
const { CONTROLS, ShelvingFilter, instantiateFilter } = await import(pathToFileURL(join(site, 'filter-core.js')));
const filterExports = instantiateFilter(readFileSync(join(site, 'shelving-eq.wasm')));
const hex = (v) => `0x${v.toString(16).padStart(16, '0')}`;

test('the module\'s design grid and long processing run keep their pinned checksums', () => {
  const checksums = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(join(build, 'checksums.wasm'))), {});
  checksums.exports._initialize();
  const cases = [
    ['design grid', 'design_grid_checksum', 0x5F38D3589D5E5212n],
    ['processing run', 'processing_run_checksum', 0x93D10CB383DAF7D4n],
  ];
  for (const [what, name, pinned] of cases) {
    const got = BigInt.asUintN(64, checksums.exports[name]());
    assert.equal(hex(got), hex(pinned), what);
  }
});

// splitmix64 and FNV-1a over bytes, as the native tests compute them.
function splitmix(state) {
  state.v = BigInt.asUintN(64, state.v + 0x9E3779B97F4A7C15n);
  let z = state.v;
  z = BigInt.asUintN(64, (z ^ (z >> 30n)) * 0xBF58476D1CE4E5B9n);
  z = BigInt.asUintN(64, (z ^ (z >> 27n)) * 0x94D049BB133111EBn);
  return z ^ (z >> 31n);
}
function fnv1a(bytes) {
  let h = 0xCBF29CE484222325n;
  for (const b of bytes) h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001B3n);
  return h;
}

// Interleaved frames through a filter in the given block lengths (cycled), controls before each
// block as an LV2 host runs the plug-in.
// between(b), when given, runs before every tenth block after the first.
function runBlocks(filter, controls, interleaved, channels, blocks, between) {
  const frames = interleaved.length / channels;
  const planes = Array.from({ length: channels }, (_, c) => Float32Array.from({ length: frames }, (_, i) => interleaved[i * channels + c]));
  const out = planes.map(() => new Float32Array(frames));
  for (let done = 0, b = 0; done < frames; ++b) {
    const n = Math.min(blocks[b % blocks.length], frames - done);
    if (between && b > 0 && b % 10 === 0) between(b);
    filter.set(controls);
    filter.process(planes.map((p) => p.subarray(done, done + n)), out.map((o) => o.subarray(done, done + n)), n);
    done += n;
  }
  const result = new Float32Array(interleaved.length);
  for (let i = 0; i < frames; ++i) for (let c = 0; c < channels; ++c) result[i * channels + c] = out[c][i];
  return result;
}

test('the LV2 plug-ins\' pinned output for float input', () => {
  const f = Math.fround;
  const cases = [
    ['mono', 1, 0x399b1e934e988fa1n],
    ['stereo', 2, 0xb161da90d75600b7n],
  ];
  for (const [what, channels, pinned] of cases) {
    const count = 40000 * channels;
    const input = new Float32Array(count);
    const seed = { v: 25n };
    for (let i = 0; i < count; ++i) {
      // Noise, a slow square wave, and every 61st value a tie of x * 2^23 (float arithmetic only).
      const top = Number(BigInt.asIntN(32, splitmix(seed) >> 32n));
      const noise = f(top);
      const square = Math.floor(i / 1500) % 2 === 0 ? 0.5 : -0.5;
      const tie = f(f((i % 9) - 4 + 0.5) / 8388608);
      input[i] = i % 61 === 7 ? tie : f(square + f(noise * f(0.45 / 2147483648)));
    }
    const filter = new ShelvingFilter(filterExports, 44100, channels);
    const out = runBlocks(filter, [150, 9, 7000, -4], input, channels, [4096, 17, 1000]);
    filter.close();
    assert.equal(hex(fnv1a(new Uint8Array(out.buffer))), hex(pinned), what);
  }
});

test('the worklet\'s table of controls is the plug-ins\' own', () => {
  CONTROLS.forEach((c, token) => {
    assert.deepEqual([c.min, c.max, c.default], [filterExports.seq_control_lower(token),
      filterExports.seq_control_upper(token), filterExports.seq_control_default(token)], c.name);
  });
});

test('controls are clamped as the module clamps them, at the filter\'s rate', () => {
  const cases = [
    // token, value, rate, applied
    [0, 30000, 44100, 22050],
    [2, 30000, 96000, 30000],
    [2, 5, 48000, 20],
    [0, NaN, 48000, 20],
    [1, NaN, 48000, -20],
    [3, 25, 48000, 20],
    [1, -Infinity, 48000, -20],
  ];
  for (const [token, value, rate, want] of cases) {
    assert.equal(filterExports.seq_clamp(token, value, rate), want, `${CONTROLS[token].name} ${value} at ${rate}`);
  }
});

test('blocks of any length give the same bits, longer than the filter\'s buffer too', () => {
  const frames = 3 * filterExports.seq_buffer_frames() + 555;
  for (const channels of [1, 2]) {
    const input = Float32Array.from({ length: frames * channels }, (_, i) => Math.fround(Math.sin(i * 0.37) * 0.7 + ((i * 7919) % 101) / 500));
    const run = (blocks) => {
      const filter = new ShelvingFilter(filterExports, 48000, channels);
      const out = runBlocks(filter, [120, 12, 9000, -6], input, channels, blocks);
      filter.close();
      return out;
    };
    const whole = run([frames]);
    for (const blocks of [[128], [1, 127, 4097], [5000, 3]]) {
      assert.deepEqual(new Uint32Array(run(blocks).buffer), new Uint32Array(whole.buffer), `${channels} channels in blocks ${blocks}`);
    }
  }
});

test('the edges of the conversions and of the word range give the same bits four at a time as one at a time', () => {
  // Blocks of one frame take the one-at-a-time conversions and the plain kernel; longer blocks the
  // four-at-a-time conversions and the packed kernels, with their own saturation and rounding.
  const f = Math.fround;
  const below256 = f(256 - 2 ** -16); // the largest float below 2^31 / 2^23
  const edges = [
    NaN, Infinity, -Infinity, 256, -256, f(-256 - 2 ** -15), below256, -below256, 1e30, -1e30,
    2 ** -149, -(2 ** -149), f(1e-40), 0, -0, f(0.5 / 8388608), f(1.5 / 8388608), f(-2.5 / 8388608),
    f(16777215.5 / 8388608), f(-3.5 / 8388608),
  ];
  const cases = [
    // what, controls: gains of +20 dB push loud words past the word range at the output
    ['boosted to saturation', [100, 20, 2000, 20]],
    ['cut', [500, -20, 4000, -20]],
  ];
  const frames = 3000;
  for (const [what, controls] of cases) {
    for (const channels of [1, 2]) {
      const input = new Float32Array(frames * channels);
      const seed = { v: 7n };
      for (let i = 0; i < input.length; ++i) {
        // Runs of loud noise (up to twice full scale) with an edge value at every fifth word, so
        // that each lands in every lane of a group of four.
        const noise = f(Number(BigInt.asIntN(32, splitmix(seed) >> 32n)) / 1073741824);
        input[i] = i % 5 === 3 ? edges[Math.floor(i / 5) % edges.length] : noise;
      }
      const run = (blocks) => {
        const filter = new ShelvingFilter(filterExports, 48000, channels);
        const out = runBlocks(filter, controls, input, channels, blocks);
        filter.close();
        return out;
      };
      const one = run([1]);
      for (const blocks of [[128], [4096], [7, 130]]) {
        const out = run(blocks);
        assert.deepEqual(new Uint32Array(out.buffer), new Uint32Array(one.buffer), `${what}, ${channels} channels in blocks ${blocks}`);
      }
    }
  }
});

test('a filter keeps its bits when the wasm memory grows between its blocks', () => {
  // Growing detaches every view of the memory: the filter must make its views again.
  const frames = 4000;
  const input = Float32Array.from({ length: 2 * frames }, (_, i) => Math.fround(Math.sin(i * 0.21) * 0.8));
  const reference = new ShelvingFilter(filterExports, 48000, 2);
  const want = runBlocks(reference, [300, 6, 6000, -3], input, 2, [128]);
  reference.close();
  const filter = new ShelvingFilter(filterExports, 48000, 2);
  const others = [];
  const got = runBlocks(filter, [300, 6, 6000, -3], input, 2, [128], () => {
    const before = filterExports.memory.buffer.byteLength;
    while (filterExports.memory.buffer.byteLength === before) others.push(new ShelvingFilter(filterExports, 48000, 2));
  });
  for (const other of [filter, ...others]) other.close();
  assert.ok(others.length > 0);
  assert.deepEqual(new Uint32Array(got.buffer), new Uint32Array(want.buffer));
});

test('a rate that is not a positive finite float opens no filter', () => {
  for (const rate of [0, -48000, NaN, Infinity, 1e39]) {
    assert.throws(() => new ShelvingFilter(filterExports, rate, 2), RangeError, String(rate));
  }
  assert.throws(() => new ShelvingFilter(filterExports, 48000, 3), RangeError, '3 channels');
});
