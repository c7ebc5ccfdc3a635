// The page, the worklet and the ES module in Debian's chromium (headless, driven by puppeteer-core),
// against the native tool: the page loads with no console error; the controls set the
// parameters; known signals rendered through the worklet in an OfflineAudioContext equal
// `shelving-eq process ... --format float` bit for bit (mono and stereo, 44.1, 48 and 96 kHz,
// render quanta of 128 frames and others); parameter changes act from a quantum's start; the
// module's and the plug-ins' pinned checksums hold in the page and through the worklet; a file
// chosen on the page is saved as the tool's OUT, and plays; the drawn curve and its warning are
// the tool's `response --json`. Keeps a screenshot of the page in --artifacts.
//   node browser.mjs --site DIR --tool PATH --node-modules DIR --chromium PATH --artifacts DIR
// (checksums.wasm is read from beside the site folder, where the wasm32 build puts it)
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: {
    site: { type: 'string' }, tool: { type: 'string' }, 'node-modules': { type: 'string' },
    chromium: { type: 'string' }, artifacts: { type: 'string' },
  },
});
const puppeteer = createRequire(join(args['node-modules'], 'resolve.js'))('puppeteer-core');
const { floatWav, floatWavSamples } = await import(pathToFileURL(join(args.site, 'wav.js')));

// Everything the test writes is in its own folder (the browser's profile and home too), but the
// screenshot, which is kept.
const work = mkdtempSync(join(tmpdir(), 'shelving-eq-web-'));
const root = join(work, 'root');
const fixtures = join(root, 'fixtures');
mkdirSync(fixtures, { recursive: true });
symlinkSync(args.site, join(root, 'site'));

// --- Known signals and the tool's output of them -----------------------------------------------

// Frames of a signal whose channels differ: a low tone and noise left, a high tone and other noise
// right; every 97th value an exact tie of the float-to-word mapping; a stretch beyond full scale.
function knownSignal(frames, channels, seed) {
  let s = (seed * 2654435761) >>> 0;
  const noise = () => { s = (Math.imul(s, 1664525) + 1013904223) >>> 0; return (s | 0) / 2147483648; };
  const planes = Array.from({ length: channels }, () => new Float32Array(frames));
  for (let i = 0; i < frames; ++i) {
    for (let c = 0; c < channels; ++c) {
      const tone = c === 0 ? Math.sin(i * 0.01) : 0.8 * Math.sin(i * 2.1);
      let v = 0.7 * (0.6 * tone + 0.4 * noise());
      if (i % 97 === 13) v = ((i % 7) - 3 + 0.5) / 8388608;
      if (i > frames - 300) v *= 1.9; // past full scale: the filter keeps what the words hold
      planes[c][i] = v;
    }
  }
  return planes;
}

const controlsArgs = (c) => ['--low-freq', String(c[0]), '--low-gain', String(c[1]),
  '--high-freq', String(c[2]), '--high-gain', String(c[3])];

function toolProcess(input, output, controls) {
  execFileSync(args.tool, ['process', input, output, '--format', 'float', '-q', ...controlsArgs(controls)],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const bytes = readFileSync(output);
  return floatWavSamples(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
}

// A 16-bit PCM WAVE file, as a user's file would often be.
function pcm16Wav(planes, rate) {
  const frames = planes[0].length;
  const channels = planes.length;
  const buffer = Buffer.alloc(44 + frames * channels * 2);
  buffer.write('RIFF', 0); buffer.writeUInt32LE(buffer.length - 8, 4); buffer.write('WAVEfmt ', 8);
  buffer.writeUInt32LE(16, 16); buffer.writeUInt16LE(1, 20); buffer.writeUInt16LE(channels, 22);
  buffer.writeUInt32LE(rate, 24); buffer.writeUInt32LE(rate * channels * 2, 28);
  buffer.writeUInt16LE(channels * 2, 32); buffer.writeUInt16LE(16, 34);
  buffer.write('data', 36); buffer.writeUInt32LE(frames * channels * 2, 40);
  for (let i = 0; i < frames; ++i) {
    for (let c = 0; c < channels; ++c) {
      const v = Math.max(-32768, Math.min(32767, Math.round(planes[c][i] * 32768)));
      buffer.writeInt16LE(v, 44 + (i * channels + c) * 2);
    }
  }
  return buffer;
}

function firstDifference(a, b) {
  const x = new Uint32Array(a.buffer, a.byteOffset, a.length);
  const y = new Uint32Array(b.buffer, b.byteOffset, b.length);
  for (let i = 0; i < Math.min(x.length, y.length); ++i) if (x[i] !== y[i]) return i;
  return x.length === y.length ? -1 : Math.min(x.length, y.length);
}

// --- The server and the browser -----------------------------------------------------------------

let server;
let browser;
let page;
let origin;
const problems = []; // console errors, page errors, failed requests

before(async () => {
  // The docs' way of serving the site, on a port the system picks, on the loopback only.
  server = spawn('/usr/bin/python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '0'],
    { cwd: root, stdio: ['ignore', 'pipe', 'ignore'] });
  origin = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (chunk) => {
      text += chunk;
      const m = /port (\d+)/.exec(text);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
    server.on('exit', (code) => reject(new Error(`the http server ended (${code})`)));
  });
  const home = join(work, 'home');
  mkdirSync(home);
  browser = await puppeteer.launch({
    executablePath: args.chromium,
    headless: true,
    userDataDir: join(work, 'profile'),
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: home, XDG_CACHE_HOME: home },
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu',
      '--no-first-run', '--no-default-browser-check', '--disable-extensions',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--metrics-recording-only', '--autoplay-policy=no-user-gesture-required'],
  });
  page = await browser.newPage();
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  await page.setViewport({ width: 1100, height: 1250 });
  await page.goto(`${origin}/site/index.html`, { waitUntil: 'load' });
  await page.evaluate(() => window.shelvingEqPage.ready);
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) {
    const ended = new Promise((resolve) => server.once('exit', resolve));
    process.kill(server.pid, 'SIGTERM');
    await ended;
  }
  rmSync(work, { recursive: true, force: true });
});

// Waits until the curve drawn reflects the page's current controls.
async function drawnAfter(change) {
  const before = await page.$eval('#plot', (c) => Number(c.dataset.drawn));
  await change();
  await page.waitForFunction((n) => Number(document.getElementById('plot').dataset.drawn) > n, {}, before);
  return page.evaluate(() => window.shelvingEqPage.drawn);
}

// Waits until the curve drawn is that of these settings (the controls as the module applies them).
async function drawnWith(rate, values) {
  await page.waitForFunction((rate, values) => {
    const drawn = window.shelvingEqPage.drawn;
    return drawn.rate === rate && drawn.values.every((v, i) => v === Math.fround(values[i]));
  }, {}, rate, values);
  return page.evaluate(() => window.shelvingEqPage.drawn);
}

async function typeValue(id, value) {
  await page.click(`#${id}`, { count: 3 });
  await page.keyboard.press('Backspace');
  await page.type(`#${id}`, String(value));
  await page.keyboard.press('Enter');
}

test('the page loads, draws the defaults and logs no error', async () => {
  const drawn = await page.evaluate(() => window.shelvingEqPage.drawn);
  assert.deepEqual(drawn.values, [500, -10, 4000, 2]);
  assert.equal(drawn.rate, 48000);
  assert.deepEqual(problems, []);
});

test('the controls set the parameters: typed values, the keyboard, the range and the rate\'s clamp', async () => {
  let drawn = await drawnAfter(() => typeValue('lowgain', '6.5'));
  assert.equal(drawn.values[1], 6.5);
  // A typed value beyond the range is held at its end, as the AudioParam holds it.
  drawn = await drawnAfter(() => typeValue('highgain', '35'));
  assert.equal(drawn.values[3], 20);
  assert.equal(await page.$eval('#highgain', (e) => e.value), '20.0');
  // The keyboard on a slider: End is the top of the range shown.
  drawn = await drawnAfter(async () => { await page.focus('#highfreq-slider'); await page.keyboard.press('End'); });
  assert.equal(drawn.values[2], 20000);
  assert.equal(await page.$eval('#highfreq', (e) => e.value), '20000');
  // A corner typed past half the rate is held there by the module's clamp, and the page says so.
  drawn = await drawnAfter(() => typeValue('highfreq', '30000'));
  assert.equal(drawn.values[2], 24000);
  assert.match(await page.$eval('#highfreq-range', (e) => e.textContent), /applied: 24000 Hz/);
  drawn = await drawnAfter(async () => { await page.focus('#lowgain-slider'); await page.keyboard.press('ArrowLeft'); });
  assert.equal(drawn.values[1], Math.fround(6.4));
  // The arrow keys on a field step it by its unit (1 Hz, 0.1 dB).
  drawn = await drawnAfter(async () => { await page.focus('#lowfreq'); await page.keyboard.press('ArrowUp'); });
  assert.equal(drawn.values[0], 501);
  drawn = await drawnAfter(() => page.click('#defaults'));
  assert.deepEqual(drawn.values, [500, -10, 4000, 2]);
  assert.deepEqual(problems, []);
});

test('the curve drawn is the tool\'s measured response, with its warning', async () => {
  const cases = [
    // rate, controls; the last warns: a 20 Hz corner's float coefficients are coarse at 192 kHz
    [48000, [500, -10, 4000, 2]],
    [44100, [120, 9, 7000, -4]],
    [96000, [35, 15, 12000, -12]],
    [192000, [20, -18, 4000, 2]],
  ];
  for (const [rate, controls] of cases) {
    const what = `${rate} Hz ${controls}`;
    await page.select('#rate', String(rate));
    for (const [i, id] of ['lowfreq', 'lowgain', 'highfreq', 'highgain'].entries()) await typeValue(id, controls[i]);
    const drawn = await drawnWith(rate, controls);
    const run = spawnTool(['response', '--json', '--rate', String(rate), ...controlsArgs(controls)]);
    const json = JSON.parse(run.stdout);
    assert.equal(drawn.freqHz.length, json.curve.length, what);
    json.curve.forEach((point, i) => {
      const at = `${what} at ${point.frequency_hz} Hz`;
      assert.ok(Math.abs(drawn.freqHz[i] - point.frequency_hz) <= 1e-9 * point.frequency_hz, at);
      assert.ok(Math.abs(drawn.bothDb[i] - point.both_db) <= 1e-4, `${at}: ${drawn.bothDb[i]} against ${point.both_db}`);
      assert.ok(Math.abs(drawn.lowDb[i] - point.low_stage_db) <= 1e-4, `${at} (low stage)`);
      assert.ok(Math.abs(drawn.highDb[i] - point.high_stage_db) <= 1e-4, `${at} (high stage)`);
      assert.ok(Math.abs(drawn.designedDb[i] - point.designed_db) <= 1e-9, `${at} (textbook)`);
    });
    assert.equal(drawn.warning !== '', json.departure.warning, what);
    const shown = await page.$eval('#warning', (e) => (e.hidden ? '' : e.textContent));
    if (json.departure.warning) {
      assert.equal(shown, `Warning: ${drawn.warning}`, what);
      assert.ok(run.stderr.includes(drawn.warning), `${what}: the tool says\n${run.stderr}\nthe page\n${drawn.warning}`);
    } else {
      assert.equal(shown, '', what);
    }
  }
  await page.select('#rate', '48000');
  await drawnAfter(() => page.click('#defaults'));
  assert.deepEqual(problems, []);
});

// The tool's run, with its messages (stderr) beside its output.
function spawnTool(toolArgs) {
  const run = spawnSync(args.tool, toolArgs, { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`${args.tool} ${toolArgs.join(' ')}: ${run.stderr}`);
  return run;
}

// In the page: the fixture through the worklet in an OfflineAudioContext of render quanta of
// `quantum` frames (0: the context's own), with control changes [name, value, frame] scheduled;
// back as the quantum size used and base64 of the interleaved floats.
async function renderInPage(fixture, rate, channels, controls, quantum = 0, changes = []) {
  return page.evaluate(async (url, rate, channels, controls, quantum, changes) => {
    const { createShelvingEq } = await import('/site/shelving-eq.js');
    const { floatWavSamples } = await import('/site/wav.js');
    const samples = floatWavSamples(await (await fetch(url)).arrayBuffer());
    const frames = samples.length / channels;
    const options = { numberOfChannels: channels, length: frames, sampleRate: rate };
    if (quantum) options.renderSizeHint = quantum;
    const context = new OfflineAudioContext(options);
    const buffer = context.createBuffer(channels, frames, rate);
    for (let c = 0; c < channels; ++c) {
      const plane = buffer.getChannelData(c);
      for (let i = 0; i < frames; ++i) plane[i] = samples[i * channels + c];
    }
    const [LowFreq, LowGain, HighFreq, HighGain] = controls;
    const eq = await createShelvingEq(context, { channels, LowFreq, LowGain, HighFreq, HighGain });
    for (const [name, value, frame] of changes) eq.parameters.get(name).setValueAtTime(value, frame / rate);
    const source = new AudioBufferSourceNode(context, { buffer });
    source.connect(eq).connect(context.destination);
    source.start(0);
    const rendered = await context.startRendering();
    const out = new Float32Array(frames * channels);
    for (let c = 0; c < channels; ++c) {
      const plane = rendered.getChannelData(c);
      for (let i = 0; i < frames; ++i) out[i * channels + c] = plane[i];
    }
    const bytes = new Uint8Array(out.buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return { quantum: context.renderQuantumSize ?? 128, samples: btoa(text) };
  }, `/fixtures/${fixture}`, rate, channels, controls, quantum, changes);
}

const fromBase64 = (text) => {
  const bytes = Buffer.from(text, 'base64');
  return new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
};

test('the worklet in an OfflineAudioContext gives the tool\'s output bit for bit', async () => {
  const cases = [
    // channels, rate, controls, render quantum (0: Web Audio's 128)
    [1, 44100, [500, -10, 4000, 2], 0],
    [2, 44100, [150, 9, 7000, -4], 441],
    [1, 48000, [80, 12, 10000, -8], 1],
    [2, 48000, [1000, -20, 2500, 20], 0],
    [1, 96000, [30, 6, 30000, 3], 4097], // quanta longer than the filter's buffer
    [2, 96000, [20, 20, 45000, -15], 0], // the high corner held at half the rate by the module's clamp
  ];
  for (const [channels, rate, controls, quantum] of cases) {
    const what = `${channels === 1 ? 'mono' : 'stereo'} at ${rate} Hz, ${controls}, quanta of ${quantum || 128}`;
    // More than a second: thousands of render quanta, several of the filter's buffers.
    const planes = knownSignal(Math.round(rate * 1.1) + 77, channels, rate + channels);
    const name = `known-${channels}-${rate}`;
    writeFileSync(join(fixtures, `${name}.wav`), Buffer.from(floatWav(planes, rate)));
    const want = toolProcess(join(fixtures, `${name}.wav`), join(fixtures, `${name}-tool.wav`), controls);
    const rendered = await renderInPage(`${name}.wav`, rate, channels, controls, quantum);
    assert.equal(rendered.quantum, quantum || 128, what);
    const got = fromBase64(rendered.samples);
    assert.equal(got.length, planes[0].length * channels, what);
    assert.equal(firstDifference(got, want), -1, what);
  }
  assert.deepEqual(problems, []);
});

// A change of an AudioParam takes effect at the start of the quantum it falls in, for the whole
// quantum, as a host's new control value does for its next block: the expected output is the
// plug-ins' instance (the same wasm, under node) run in blocks of the quantum.
test('the parameters change at a quantum\'s start, as a plug-in\'s controls at a block\'s', async () => {
  const { ShelvingFilter, instantiateFilter } = await import(pathToFileURL(join(args.site, 'filter-core.js')));
  const filterExports = instantiateFilter(readFileSync(join(args.site, 'shelving-eq.wasm')));
  const rate = 48000;
  const quantum = 128;
  const planes = knownSignal(40000, 2, 11);
  writeFileSync(join(fixtures, 'changes.wav'), Buffer.from(floatWav(planes, rate)));
  const start = [300, -6, 5000, 4];
  // [name, value, frame]: on a quantum's first frame, and inside a quantum (from the next one).
  const changes = [['LowGain', 9, 100 * quantum], ['HighFreq', 12000, 150 * quantum + 37],
    ['LowFreq', 60, 200 * quantum], ['HighGain', -12, 200 * quantum]];
  const rendered = await renderInPage('changes.wav', rate, 2, start, 0, changes);
  const filter = new ShelvingFilter(filterExports, rate, 2);
  const values = [...start];
  const out = planes.map((p) => new Float32Array(p.length));
  for (let done = 0; done < planes[0].length; done += quantum) {
    const n = Math.min(quantum, planes[0].length - done);
    for (const [name, value, frame] of changes) {
      if (frame <= done) values[['LowFreq', 'LowGain', 'HighFreq', 'HighGain'].indexOf(name)] = value;
    }
    filter.set(values);
    filter.process(planes.map((p) => p.subarray(done, done + n)), out.map((o) => o.subarray(done, done + n)), n);
  }
  filter.close();
  const want = new Float32Array(planes[0].length * 2);
  for (let i = 0; i < planes[0].length; ++i) { want[2 * i] = out[0][i]; want[2 * i + 1] = out[1][i]; }
  assert.equal(firstDifference(fromBase64(rendered.samples), want), -1);
  assert.deepEqual(problems, []);
});

// The pinned checksums in the browser: the module's own (checksums.wasm, beside the site) run in
// the page, and the LV2 plug-ins' pinned output for float input rendered through the worklet.
test('the pinned checksums hold in the browser', async () => {
  copyFileSync(join(args.site, '..', 'checksums.wasm'), join(fixtures, 'checksums.wasm'));
  const module = await page.evaluate(async () => {
    const bytes = await (await fetch('/fixtures/checksums.wasm')).arrayBuffer();
    const { instance } = await WebAssembly.instantiate(bytes, {});
    instance.exports._initialize();
    const hex = (v) => BigInt.asUintN(64, v).toString(16);
    return [hex(instance.exports.design_grid_checksum()), hex(instance.exports.processing_run_checksum())];
  });
  assert.deepEqual(module, ['5f38d3589d5e5212', '93d10cb383daf7d4']);

  const cases = [['mono', 1, 'pinned-mono', 0x399b1e934e988fa1n], ['stereo', 2, 'pinned-stereo', 0xb161da90d75600b7n]];
  for (const [what, channels, name, pinned] of cases) {
    const input = pinnedInput(channels);
    const planes = Array.from({ length: channels }, (_, c) => Float32Array.from({ length: 40000 }, (_, i) => input[i * channels + c]));
    writeFileSync(join(fixtures, `${name}.wav`), Buffer.from(floatWav(planes, 44100)));
    const rendered = await renderInPage(`${name}.wav`, 44100, channels, [150, 9, 7000, -4]);
    const bytes = Buffer.from(rendered.samples, 'base64');
    let h = 0xCBF29CE484222325n;
    for (const b of bytes) h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001B3n);
    assert.equal(h.toString(16), pinned.toString(16), what);
  }
  assert.deepEqual(problems, []);
});

// The input of the LV2 plug-ins' pinned checksums (tests/plugins): noise, a slow square wave and
// every 61st value a tie of x * 2^23, from splitmix64 and float arithmetic only.
function pinnedInput(channels) {
  const f = Math.fround;
  let state = 25n;
  const splitmix = () => {
    state = BigInt.asUintN(64, state + 0x9E3779B97F4A7C15n);
    let z = state;
    z = BigInt.asUintN(64, (z ^ (z >> 30n)) * 0xBF58476D1CE4E5B9n);
    z = BigInt.asUintN(64, (z ^ (z >> 27n)) * 0x94D049BB133111EBn);
    return z ^ (z >> 31n);
  };
  const input = new Float32Array(40000 * channels);
  for (let i = 0; i < input.length; ++i) {
    const noise = f(Number(BigInt.asIntN(32, splitmix() >> 32n)));
    const square = Math.floor(i / 1500) % 2 === 0 ? 0.5 : -0.5;
    const tie = f(f((i % 9) - 4 + 0.5) / 8388608);
    input[i] = i % 61 === 7 ? tie : f(square + f(noise * f(0.45 / 2147483648)));
  }
  return input;
}

test('a file chosen on the page is saved as the tool\'s float OUT, and plays', async () => {
  const planes = knownSignal(60000, 2, 3);
  const input = join(fixtures, 'chosen.wav');
  writeFileSync(input, pcm16Wav(planes, 44100));
  const controls = [200, 7, 6000, -5];
  for (const [i, id] of ['lowfreq', 'lowgain', 'highfreq', 'highgain'].entries()) await typeValue(id, controls[i]);
  await drawnWith(48000, controls);
  const chooser = await page.$('#file');
  await chooser.uploadFile(input);
  await page.waitForFunction(() => /chosen\.wav: .* stereo at 44100 Hz/.test(window.shelvingEqPage.status));
  assert.equal(await page.$eval('#rate', (e) => e.value), '44100');
  await page.click('#save');
  await page.waitForFunction(() => /^Saved /.test(window.shelvingEqPage.status));
  const saved = await page.evaluate(() => {
    const bytes = new Uint8Array(window.shelvingEqPage.lastSaved);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return { name: window.shelvingEqPage.lastSavedName, wav: btoa(text) };
  });
  assert.equal(saved.name, 'chosen-filtered.wav');
  const bytes = Buffer.from(saved.wav, 'base64');
  const header = bytes.subarray(0, 44);
  assert.equal(header.toString('latin1', 0, 4), 'RIFF');
  assert.equal(header.readUInt16LE(20), 3); // IEEE float
  assert.equal(header.readUInt16LE(22), 2);
  assert.equal(header.readUInt32LE(24), 44100);
  const got = floatWavSamples(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
  const want = toolProcess(input, join(fixtures, 'chosen-tool.wav'), controls);
  assert.equal(got.length, 60000 * 2);
  assert.equal(firstDifference(got, want), -1);
  // Played live through the worklet, bypassed and stopped, with no error on the way.
  await page.click('#play');
  await page.waitForFunction(() => document.getElementById('play').textContent === 'Stop');
  await page.click('#bypass');
  await typeValue('highgain', 3);
  await page.click('#bypass');
  await page.click('#play');
  await page.waitForFunction(() => document.getElementById('play').textContent === 'Play');
  await drawnAfter(() => page.click('#defaults'));
  assert.deepEqual(problems, []);
});

test('a screenshot of the page is kept', async () => {
  mkdirSync(args.artifacts, { recursive: true });
  const path = join(args.artifacts, 'page.png');
  await page.screenshot({ path, fullPage: true });
  assert.ok(readFileSync(path).subarray(1, 4).toString() === 'PNG');
});
