// The page: the four controls, the response measured from the wasm filter's impulse response
// beside the textbook shelf (as `shelving-eq response` plots it), and a file of the user's played
// through the worklet, with a bypass, or rendered offline and saved as a float WAV.
import { CONTROLS, clampControl, instantiateFilterAsync } from './filter-core.js';
import { describeDesign, formatG, measureResponse } from './response.js';
import { createShelvingEq } from './shelving-eq.js';
import { floatWav, wavPlanes } from './wav.js';

const $ = (id) => document.getElementById(id);
const state = {
  exports: null,
  values: CONTROLS.map((c) => c.default), // as the controls hold them, before the rate's clamp
  rate: Number($('rate').value),
  file: null, // { name, buffer: AudioBuffer, sampleRate }
  player: null, // { context, source, eq, wet, dry }
};
// What the tests read: the curves as drawn, the last file saved.
const page = { drawn: null, lastSaved: null, lastSavedName: null, status: '' };
window.shelvingEqPage = page;

// --- Controls ----------------------------------------------------------------------------------

const SLIDER_STEPS = 1000;
const toSlider = (c, v) => (c.log
  ? Math.round((Math.log(v / c.min) / Math.log(c.max / c.min)) * SLIDER_STEPS)
  : v);
const fromSlider = (c, p) => (c.log
  ? Math.round(c.min * (c.max / c.min) ** (p / SLIDER_STEPS))
  : Number(p));
const shown = (c, v) => (c.log ? String(Math.round(v * 100) / 100) : (Math.round(v * 10) / 10).toFixed(1));

const inputs = [];
function buildControls() {
  const box = $('controls');
  CONTROLS.forEach((c, token) => {
    const id = c.name.toLowerCase();
    const div = document.createElement('div');
    div.className = 'control';
    const band = token < 2 ? 'low' : 'high';
    div.innerHTML = `
      <label for="${id}" class="${band}">${c.label}</label>
      <span class="value"><input id="${id}" type="number" inputmode="decimal"
        min="${c.min}" max="${c.log ? state.rate / 2 : c.max}" step="${c.log ? 1 : 0.1}" aria-describedby="${id}-range">
        <span class="unit">${c.unit}</span></span>
      <input id="${id}-slider" type="range" min="${c.log ? 0 : c.min}" max="${c.log ? SLIDER_STEPS : c.max}"
        step="${c.log ? 1 : 0.1}" aria-label="${c.label} (${c.unit})">
      <p id="${id}-range" class="range-hint"></p>`;
    box.append(div);
    const number = div.querySelector(`#${id}`);
    const slider = div.querySelector(`#${id}-slider`);
    const hint = div.querySelector(`#${id}-range`);
    inputs.push({ number, slider, hint });
    slider.addEventListener('input', () => setControl(token, fromSlider(c, slider.value), 'slider'));
    // A typed value counts once it is complete: on Enter or on leaving the field.
    number.addEventListener('change', () => {
      const typed = Number(number.value);
      if (number.value.trim() === '' || !Number.isFinite(typed)) {
        showControl(token);
        return;
      }
      setControl(token, typed, 'number');
    });
    number.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') showControl(token);
    });
  });
}

// The value as the module applies it at the curve's rate.
const applied = (token) => (state.exports
  ? clampControl(state.exports, token, state.values[token], state.rate)
  : state.values[token]);

function showControl(token, from) {
  const c = CONTROLS[token];
  const { number, slider, hint } = inputs[token];
  const v = state.values[token];
  if (from !== 'number') number.value = shown(c, v);
  if (from !== 'slider') slider.value = String(toSlider(c, Math.min(v, c.max)));
  if (c.log) number.max = String(state.rate / 2);
  const a = applied(token);
  const range = c.log ? `${c.min} Hz to half the rate (${state.rate / 2} Hz)` : `${c.min} to +${c.max} ${c.unit}`;
  hint.textContent = a !== Math.fround(v) ? `${range}; applied: ${shown(c, a)} ${c.unit}` : range;
}

// The AudioParam's own range applies first, as in the worklet; the module's clamp then holds a
// corner at half the rate.
function setControl(token, value, from) {
  const c = CONTROLS[token];
  state.values[token] = Math.min(c.paramMax, Math.max(c.min, value));
  showControl(token, from);
  if (from === 'number' && state.values[token] !== value) inputs[token].number.value = shown(c, state.values[token]);
  const player = state.player;
  if (player) player.eq.parameters.get(c.name).setValueAtTime(state.values[token], player.context.currentTime);
  scheduleDraw();
}

// --- The plot ----------------------------------------------------------------------------------

const canvas = $('plot');
const ctx2d = canvas.getContext('2d');
const COLOURS = { both: '#1752a6', low: '#d97309', high: '#269540', design: '#595959', grid: '#dbdbdb',
  minor: '#f0f0f0', text: '#262626', zero: '#8c8c8c' };
const M = { left: 64, right: 20, top: 52, bottom: 44 }; // the top band holds the corners' labels

let drawPending = false;
function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    draw();
  });
}

function gridStep(span) { return span <= 12 ? 1 : span <= 30 ? 2 : span <= 60 ? 5 : 10; }

function draw() {
  if (!state.exports) return;
  const values = CONTROLS.map((_, token) => applied(token));
  const curves = measureResponse(state.exports, state.rate, values);
  const W = canvas.width, H = canvas.height;
  const g = ctx2d;
  g.clearRect(0, 0, W, H);
  g.fillStyle = '#fff';
  g.fillRect(0, 0, W, H);
  let lo = 0, hi = 0;
  for (const curve of [curves.bothDb, curves.lowDb, curves.highDb]) {
    for (const db of curve) { lo = Math.min(lo, db); hi = Math.max(hi, db); }
  }
  const step = gridStep(hi - lo + 4);
  const minDb = Math.floor((lo - 1) / step) * step, maxDb = Math.ceil((hi + 1) / step) * step;
  const minHz = curves.freqHz[0], maxHz = state.rate / 2;
  const x = (hz) => M.left + (Math.log(hz / minHz) / Math.log(maxHz / minHz)) * (W - M.left - M.right);
  const y = (db) => H - M.bottom - ((db - minDb) / (maxDb - minDb)) * (H - M.top - M.bottom);

  // Grid: decades and their 2..9, dB steps; 0 dB darker.
  g.lineWidth = 1;
  g.font = '12px "DejaVu Sans", sans-serif';
  g.fillStyle = COLOURS.text;
  g.textAlign = 'center';
  g.textBaseline = 'top';
  for (let decade = 10 ** Math.floor(Math.log10(minHz)); decade <= maxHz; decade *= 10) {
    for (let k = 1; k <= 9; ++k) {
      const hz = decade * k;
      if (hz < minHz || hz > maxHz) continue;
      g.strokeStyle = k === 1 ? COLOURS.grid : COLOURS.minor;
      g.beginPath(); g.moveTo(Math.round(x(hz)) + 0.5, M.top); g.lineTo(Math.round(x(hz)) + 0.5, H - M.bottom); g.stroke();
      if (k === 1 || (k === 2 || k === 5)) {
        const label = hz >= 1000 ? `${hz / 1000}k` : `${hz}`;
        g.fillText(label, x(hz), H - M.bottom + 6);
      }
    }
  }
  g.textAlign = 'right';
  g.textBaseline = 'middle';
  for (let db = Math.ceil(minDb / step) * step; db <= maxDb + 1e-9; db += step) {
    g.strokeStyle = Math.abs(db) < 1e-9 ? COLOURS.zero : COLOURS.grid;
    g.beginPath(); g.moveTo(M.left, Math.round(y(db)) + 0.5); g.lineTo(W - M.right, Math.round(y(db)) + 0.5); g.stroke();
    g.fillText(`${db > 0 ? '+' : ''}${db}`, M.left - 8, y(db));
  }
  g.textAlign = 'center';
  g.textBaseline = 'bottom';
  g.fillText('frequency (Hz)', (M.left + W - M.right) / 2, H - 2);
  g.save();
  g.translate(14, (M.top + H - M.bottom) / 2);
  g.rotate(-Math.PI / 2);
  g.textBaseline = 'top';
  g.fillText('gain (dB)', 0, 0);
  g.restore();

  g.save();
  g.beginPath();
  g.rect(M.left, M.top, W - M.left - M.right, H - M.top - M.bottom);
  g.clip();
  g.lineJoin = 'round';
  const line = (db, colour, width, dashed) => {
    g.strokeStyle = colour;
    g.lineWidth = width;
    g.setLineDash(dashed ? [7, 4] : []);
    g.beginPath();
    curves.freqHz.forEach((hz, i) => {
      const py = y(Math.min(maxDb, Math.max(minDb, db[i])));
      if (i === 0) g.moveTo(x(hz), py); else g.lineTo(x(hz), py);
    });
    g.stroke();
    g.setLineDash([]);
  };
  line(curves.lowDb, COLOURS.low, 1.8, true);
  line(curves.highDb, COLOURS.high, 1.8, true);
  line(curves.bothDb, COLOURS.both, 3, false);
  line(curves.designedDb, COLOURS.design, 1.4, true);
  // The corners: a dotted line, a ring on the combined curve, a label at the line's top on two
  // rows, outward from each other, as the tool's plot has them.
  const lowFirst = values[0] <= values[2];
  const corners = [[values[0], values[1], COLOURS.low, 'low corner', !lowFirst, M.top - 34],
    [values[2], values[3], COLOURS.high, 'high corner', lowFirst, M.top - 14]];
  g.restore();
  for (const [hz, gain, colour, what, right, labelY] of corners) {
    if (hz < minHz || hz > maxHz) continue;
    const cx = x(hz);
    g.strokeStyle = colour;
    g.lineWidth = 1.2;
    g.setLineDash([2, 3]);
    g.beginPath(); g.moveTo(cx, labelY + 8); g.lineTo(cx, H - M.bottom); g.stroke();
    g.setLineDash([]);
    const i = curves.freqHz.findIndex((f) => f >= hz);
    const db = curves.bothDb[Math.max(0, i)];
    g.fillStyle = '#fff';
    g.lineWidth = 2;
    g.beginPath(); g.arc(cx, y(Math.min(maxDb, Math.max(minDb, db))), 5, 0, 2 * Math.PI); g.fill(); g.stroke();
    const label = `${what} ${formatG(hz)} Hz (shelf ${gain > 0 ? '+' : ''}${formatG(gain)} dB)`;
    g.font = 'bold 12px "DejaVu Sans", sans-serif';
    const width = g.measureText(label).width;
    let onRight = right;
    if (onRight && cx + 6 + width > W - M.right - 4) onRight = false;
    if (!onRight && cx - 6 - width < M.left + 4) onRight = true;
    g.fillStyle = 'rgba(255,255,255,0.85)';
    g.fillRect(onRight ? cx + 4 : cx - 8 - width, labelY - 9, width + 4, 18);
    g.fillStyle = colour;
    g.textAlign = onRight ? 'left' : 'right';
    g.textBaseline = 'middle';
    g.fillText(label, onRight ? cx + 6 : cx - 6, labelY);
  }
  // The legend goes into the corner of the plot that the fewest curve points pass through.
  const box = { width: 200, height: 82 };
  const spots = [[W - M.right - 10, H - M.bottom - 10 - box.height], [M.left + 10 + box.width, H - M.bottom - 10 - box.height],
    [W - M.right - 10, M.top + 10], [M.left + 10 + box.width, M.top + 10]];
  let best = spots[0];
  let fewest = Infinity;
  for (const [right, top] of spots) {
    let hits = 0;
    for (const curve of [curves.bothDb, curves.lowDb, curves.highDb]) {
      curve.forEach((db, i) => {
        const px = x(curves.freqHz[i]), py = y(db);
        if (px >= right - box.width - 8 && px <= right + 8 && py >= top - 8 && py <= top + box.height + 8) ++hits;
      });
    }
    if (hits < fewest) { fewest = hits; best = [right, top]; }
  }
  drawLegend(g, best[0], best[1]);

  $('design').textContent = `${describeDesign(values, state.rate)} at ${state.rate} Hz, measured from an impulse through the filter`;
  const warning = $('warning');
  warning.hidden = curves.warning === '';
  warning.textContent = curves.warning ? `Warning: ${curves.warning}` : '';
  if (!curves.settled) {
    warning.hidden = false;
    warning.textContent = 'The filter does not settle at these settings: the curve is not a frequency response.';
  }
  page.drawn = { rate: state.rate, values, freqHz: curves.freqHz, bothDb: curves.bothDb,
    lowDb: curves.lowDb, highDb: curves.highDb, designedDb: curves.designedDb,
    departure: curves.departure, warning: curves.warning, settled: curves.settled };
  canvas.dataset.drawn = String((Number(canvas.dataset.drawn) || 0) + 1);
}

function drawLegend(g, right, top) {
  const items = [['both stages', COLOURS.both, 3, false], ['designed (textbook)', COLOURS.design, 1.4, true],
    ['low-shelf stage alone', COLOURS.low, 1.8, true], ['high-shelf stage alone', COLOURS.high, 1.8, true]];
  const width = 200, row = 18;
  g.fillStyle = 'rgba(255,255,255,0.9)';
  g.fillRect(right - width, top, width, row * items.length + 10);
  g.strokeStyle = COLOURS.grid;
  g.lineWidth = 1;
  g.strokeRect(right - width + 0.5, top + 0.5, width, row * items.length + 10);
  g.font = '12px "DejaVu Sans", sans-serif';
  g.textAlign = 'left';
  g.textBaseline = 'middle';
  items.forEach(([text, colour, lineWidth, dashed], i) => {
    const ly = top + 5 + row * (i + 0.5);
    g.strokeStyle = colour;
    g.lineWidth = lineWidth;
    g.setLineDash(dashed ? [7, 4] : []);
    g.beginPath(); g.moveTo(right - width + 10, ly); g.lineTo(right - width + 42, ly); g.stroke();
    g.setLineDash([]);
    g.fillStyle = COLOURS.text;
    g.fillText(text, right - width + 50, ly);
  });
}

// --- Audio -------------------------------------------------------------------------------------

function status(text) {
  $('file-status').textContent = text;
  page.status = text;
}

function setRate(rate) {
  const select = $('rate');
  if (![...select.options].some((o) => Number(o.value) === rate)) {
    const option = document.createElement('option');
    option.value = String(rate);
    option.textContent = `${rate} Hz`;
    select.append(option);
  }
  select.value = String(rate);
  state.rate = rate;
  CONTROLS.forEach((_, token) => showControl(token));
  scheduleDraw();
}

async function openFile(file) {
  stop();
  status(`Reading ${file.name}…`);
  try {
    const bytes = await file.arrayBuffer();
    // A WAVE file is read here, at its own rate and as the tool converts its samples; anything
    // else goes to the browser's decoder, which resamples to its context's rate.
    const wav = wavPlanes(bytes);
    const rate = wav ? wav.sampleRate : 48000;
    let buffer;
    if (wav) {
      if (wav.planes[0].length === 0) throw new Error('no samples');
      buffer = new AudioBuffer({ numberOfChannels: wav.planes.length, length: wav.planes[0].length, sampleRate: rate });
      wav.planes.forEach((plane, c) => buffer.copyToChannel(plane, c));
    } else {
      buffer = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes);
    }
    if (buffer.numberOfChannels > 2) throw new Error(`${buffer.numberOfChannels} channels: mono or stereo only`);
    state.file = { name: file.name, buffer, sampleRate: rate };
    $('play').disabled = false;
    $('save').disabled = false;
    setRate(rate);
    status(`${file.name}: ${(buffer.duration).toFixed(2)} s, ${buffer.numberOfChannels === 1 ? 'mono' : 'stereo'} at ${rate} Hz` +
      (wav ? '' : ' (decoded by the browser at 48000 Hz)'));
  } catch (error) {
    state.file = null;
    $('play').disabled = true;
    $('save').disabled = true;
    status(`Cannot open ${file.name}: ${error.message ?? error}`);
  }
}

const currentOptions = (channels) => {
  const options = { channels };
  CONTROLS.forEach((c, token) => { options[c.name] = state.values[token]; });
  return options;
};

async function play() {
  if (state.player) { stop(); return; }
  const { buffer, sampleRate } = state.file;
  const context = new AudioContext({ sampleRate });
  const eq = await createShelvingEq(context, currentOptions(buffer.numberOfChannels));
  const source = new AudioBufferSourceNode(context, { buffer });
  const wet = new GainNode(context), dry = new GainNode(context);
  source.connect(eq).connect(wet).connect(context.destination);
  source.connect(dry).connect(context.destination);
  state.player = { context, source, eq, wet, dry };
  applyBypass();
  source.onended = () => { if (state.player?.source === source) stop(); };
  source.start();
  $('play').textContent = 'Stop';
}

function stop() {
  const player = state.player;
  if (!player) return;
  state.player = null;
  player.source.onended = null;
  try { player.source.stop(); } catch { /* not started */ }
  player.context.close();
  $('play').textContent = 'Play';
}

function applyBypass() {
  const player = state.player;
  if (!player) return;
  const bypass = $('bypass').checked;
  const t = player.context.currentTime;
  // A short ramp, so the switch does not click; the filter keeps running underneath.
  player.wet.gain.setTargetAtTime(bypass ? 0 : 1, t, 0.01);
  player.dry.gain.setTargetAtTime(bypass ? 1 : 0, t, 0.01);
}

// The whole file through the worklet in an OfflineAudioContext, at the file's rate: the samples
// of the tool's `process IN OUT --format float` with the same controls.
async function renderFiltered() {
  const { buffer, sampleRate } = state.file;
  const channels = buffer.numberOfChannels;
  const offline = new OfflineAudioContext(channels, buffer.length, sampleRate);
  const eq = await createShelvingEq(offline, currentOptions(channels));
  const source = new AudioBufferSourceNode(offline, { buffer });
  source.connect(eq).connect(offline.destination);
  source.start(0);
  const rendered = await offline.startRendering();
  const out = [];
  for (let c = 0; c < channels; ++c) out.push(rendered.getChannelData(c));
  return floatWav(out, sampleRate);
}

async function save() {
  $('save').disabled = true;
  status(`Rendering ${state.file.name}…`);
  try {
    const wav = await renderFiltered();
    const name = state.file.name.replace(/\.[^.]*$/, '') + '-filtered.wav';
    page.lastSaved = wav;
    page.lastSavedName = name;
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([wav], { type: 'audio/wav' }));
    link.download = name;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    status(`Saved ${name}`);
  } catch (error) {
    status(`Cannot render: ${error.message ?? error}`);
  } finally {
    $('save').disabled = false;
  }
}

function wireAudio() {
  $('file').addEventListener('change', (event) => {
    const [file] = event.target.files;
    if (file) openFile(file);
  });
  const drop = $('drop');
  drop.addEventListener('dragover', (event) => { event.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const [file] = event.dataTransfer.files;
    if (file) openFile(file);
  });
  drop.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') { event.preventDefault(); $('file').click(); }
  });
  $('play').addEventListener('click', () => play().catch((e) => status(`Cannot play: ${e.message ?? e}`)));
  $('bypass').addEventListener('change', applyBypass);
  $('save').addEventListener('click', save);
}

// --- Start -------------------------------------------------------------------------------------

page.ready = (async () => {
  buildControls();
  wireAudio();
  $('rate').addEventListener('change', () => setRate(Number($('rate').value)));
  $('defaults').addEventListener('click', () => {
    CONTROLS.forEach((c, token) => setControl(token, c.default));
  });
  const response = await fetch(new URL('shelving-eq.wasm', import.meta.url));
  if (!response.ok) throw new Error(`shelving-eq.wasm: ${response.status}`);
  state.exports = await instantiateFilterAsync(await response.arrayBuffer());
  CONTROLS.forEach((_, token) => showControl(token));
  draw();
})();
