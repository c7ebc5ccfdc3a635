// Render speed in chromium: the worklet (ours) against two BiquadFilterNodes (lowshelf, then
// highshelf) on the same minutes of stereo noise in an OfflineAudioContext, at the module's
// defaults. They alternate; medians over the rounds. A worklet that only copies its input shows
// what any AudioWorklet costs before it computes anything, and the same with four k-rate
// AudioParams (as ours has, unread) what chromium's parameters add. Prints one line each and the
// ratio.
//   node web-speed.mjs --site DIR --node-modules DIR --chromium PATH [--minutes 10] [--rounds 5]
//                      [--rate 48000]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: {
    site: { type: 'string' }, 'node-modules': { type: 'string' }, chromium: { type: 'string' },
    minutes: { type: 'string', default: '10' }, rounds: { type: 'string', default: '5' },
    rate: { type: 'string', default: '48000' },
  },
});
const puppeteer = createRequire(join(args['node-modules'], 'resolve.js'))('puppeteer-core');
const work = mkdtempSync(join(tmpdir(), 'shelving-eq-web-bench-'));
mkdirSync(join(work, 'root'));
symlinkSync(args.site, join(work, 'root', 'site'));

const server = spawn('/usr/bin/python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '0'],
  { cwd: join(work, 'root'), stdio: ['ignore', 'pipe', 'ignore'] });
const origin = await new Promise((resolve, reject) => {
  let text = '';
  server.stdout.on('data', (chunk) => {
    text += chunk;
    const m = /port (\d+)/.exec(text);
    if (m) resolve(`http://127.0.0.1:${m[1]}`);
  });
  server.on('exit', (code) => reject(new Error(`the http server ended (${code})`)));
});
const browser = await puppeteer.launch({
  executablePath: args.chromium, headless: true, userDataDir: join(work, 'profile'),
  env: { ...process.env, HOME: work, XDG_CONFIG_HOME: work, XDG_CACHE_HOME: work },
  args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--no-first-run',
    '--disable-extensions', '--disable-background-networking', '--js-flags=--max-old-space-size=4096'],
  protocolTimeout: 0,
});
try {
  const page = await browser.newPage();
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  await page.goto(`${origin}/site/index.html`, { waitUntil: 'load' });
  await page.evaluate(() => window.shelvingEqPage.ready);
  const result = await page.evaluate(async (minutes, rounds, rate) => {
    const { createShelvingEq } = await import('/site/shelving-eq.js');
    const frames = Math.round(minutes * 60 * rate);
    const input = new AudioBuffer({ numberOfChannels: 2, length: frames, sampleRate: rate });
    let s = 1;
    for (let c = 0; c < 2; ++c) {
      const plane = input.getChannelData(c);
      for (let i = 0; i < frames; ++i) { s = (Math.imul(s, 1664525) + 1013904223) >>> 0; plane[i] = ((s | 0) / 2 ** 31) * 0.5; }
    }
    // A processor that copies its input: the floor of any worklet.
    const copier = URL.createObjectURL(new Blob([`for (const [name, params] of [['copy', 0], ['copy-params', 4]]) {
      registerProcessor(name, class extends AudioWorkletProcessor {
        static get parameterDescriptors() {
          return ['a', 'b', 'c', 'd'].slice(0, params).map((p) => ({ name: p, defaultValue: 1, automationRate: 'k-rate' }));
        }
        process(inputs, outputs) {
          const input = inputs[0];
          outputs[0].forEach((out, c) => { if (input[c]) out.set(input[c]); });
          return true;
        }
      });
    }`], { type: 'text/javascript' }));
    const render = async (which) => {
      const context = new OfflineAudioContext(2, frames, rate);
      let head;
      let tail;
      if (which === 'worklet') {
        head = tail = await createShelvingEq(context, { channels: 2 });
      } else if (which === 'copy' || which === 'copy-params') {
        await context.audioWorklet.addModule(copier);
        head = tail = new AudioWorkletNode(context, which, { outputChannelCount: [2], channelCount: 2, channelCountMode: 'explicit' });
      } else {
        head = new BiquadFilterNode(context, { type: 'lowshelf', frequency: 500, gain: -10 });
        tail = new BiquadFilterNode(context, { type: 'highshelf', frequency: 4000, gain: 2 });
        head.connect(tail);
      }
      const source = new AudioBufferSourceNode(context, { buffer: input });
      source.connect(head);
      tail.connect(context.destination);
      source.start(0);
      const start = performance.now();
      await context.startRendering();
      return (performance.now() - start) / 1000;
    };
    const times = { worklet: [], biquads: [], copy: [], 'copy-params': [] };
    for (let r = 0; r < rounds; ++r) {
      const order = r % 2 === 0 ? ['worklet', 'biquads', 'copy', 'copy-params'] : ['biquads', 'worklet', 'copy-params', 'copy'];
      for (const which of order) times[which].push(await render(which));
    }
    const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    return { frames, times, worklet: median(times.worklet), biquads: median(times.biquads), copy: median(times.copy), copyParams: median(times['copy-params']) };
  }, Number(args.minutes), Number(args.rounds), Number(args.rate));
  const audio = result.frames / Number(args.rate);
  const line = (name, t, all) => console.log(`${name.padEnd(28)} median ${t.toFixed(2)} s  (${(audio / t).toFixed(0)}x real time)  runs: ${all.map((x) => x.toFixed(2)).join(' ')}`);
  console.log(`${args.minutes} min of stereo at ${args.rate} Hz in an OfflineAudioContext, ${args.rounds} rounds alternating (${await browser.version()})`);
  line('worklet (shelving-eq.wasm)', result.worklet, result.times.worklet);
  line('2 BiquadFilterNodes', result.biquads, result.times.biquads);
  line('a worklet that only copies', result.copy, result.times.copy);
  line('the same, 4 k-rate params', result.copyParams, result.times['copy-params']);
  console.log(`worklet / biquads: ${(result.worklet / result.biquads).toFixed(2)}`);
} finally {
  await browser.close();
  const ended = new Promise((resolve) => server.once('exit', resolve));
  process.kill(server.pid, 'SIGTERM');
  await ended;
  rmSync(work, { recursive: true, force: true });
}
