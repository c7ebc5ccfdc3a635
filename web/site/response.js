// The filter's magnitude response measured from its impulse response, beside the textbook shelf,
// as `shelving-eq response` measures and plots it: the same impulse, stopping rule, frequencies,
// departure check and warning.
import { ShelvingFilter } from './filter-core.js';

// The impulse is the mix word 2^22 (a float of 0.5 in the plug-ins' mapping), as the tool's merge
// forms it; outputs are normalised back to a unit impulse.
const IMPULSE_FLOAT = 0.5;
const IMPULSE_SCALE = 2; // the output float times this is the word over 2^22
const QUIET_WORDS_TO_STOP = 8192;
const MAX_IMPULSE_WORDS = 2 ** 21;
const WORD_TOP = 256; // INT32_MAX and INT32_MIN as floats: a saturated word
export const DEPARTURE_WARNING_DB = 1.0;
const DEPARTURE_POINTS_PER_DECADE = 12;

// values: [LowFreq, LowGain, HighFreq, HighGain] as the module applies them (clamped floats).
export function measureImpulseResponse(exports, sampleRate, values) {
  const filter = new ShelvingFilter(exports, sampleRate, 1);
  filter.set(values);
  const chunk = new Float32Array(QUIET_WORDS_TO_STOP);
  const out = new Float32Array(QUIET_WORDS_TO_STOP);
  chunk[0] = IMPULSE_FLOAT;
  const response = [];
  let quiet = 0;
  let overflowed = false;
  while (quiet < QUIET_WORDS_TO_STOP && response.length < MAX_IMPULSE_WORDS) {
    filter.process([chunk], [out], chunk.length);
    for (let i = 0; i < out.length; ++i) {
      response.push(out[i] * IMPULSE_SCALE);
      quiet = out[i] === 0 ? quiet + 1 : 0;
      overflowed ||= Math.abs(out[i]) >= WORD_TOP;
    }
    chunk[0] = 0;
  }
  filter.close();
  response.length -= Math.min(quiet, response.length - 1);
  return { impulse: Float64Array.from(response), settled: quiet >= QUIET_WORDS_TO_STOP && !overflowed };
}

function toDb(magnitude) { return 20 * Math.log10(Math.max(magnitude, 1e-12)); }

// |H| in dB at a frequency, from an impulse response: a rotating phasor, renormalised now and then.
export function responseDb(impulse, freqHz, sampleRate) {
  const w = (-2 * Math.PI * freqHz) / sampleRate;
  const stepRe = Math.cos(w);
  const stepIm = Math.sin(w);
  let pr = 1, pi = 0, sr = 0, si = 0;
  for (let n = 0; n < impulse.length; ++n) {
    sr += impulse[n] * pr;
    si += impulse[n] * pi;
    const r = pr * stepRe - pi * stepIm;
    pi = pr * stepIm + pi * stepRe;
    pr = r;
    if ((n & 1023) === 1023) {
      const m = Math.hypot(pr, pi);
      pr /= m;
      pi /= m;
    }
  }
  return toDb(Math.hypot(sr, si));
}

// The textbook shelves with slope 1, in double precision.
function shelf(high, freqHz, gainDb, sampleRate) {
  const A = 10 ** (gainDb / 40);
  const w0 = (2 * Math.PI * freqHz) / sampleRate;
  const cw = Math.cos(w0);
  const beta = Math.sqrt(2 * A) * Math.sin(w0);
  if (!high) {
    return [A * ((A + 1) - (A - 1) * cw + beta), 2 * A * ((A - 1) - (A + 1) * cw),
      A * ((A + 1) - (A - 1) * cw - beta), (A + 1) + (A - 1) * cw + beta,
      -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - beta];
  }
  return [A * ((A + 1) + (A - 1) * cw + beta), -2 * A * ((A - 1) + (A + 1) * cw),
    A * ((A + 1) + (A - 1) * cw - beta), (A + 1) - (A - 1) * cw + beta,
    2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - beta];
}

function biquadDb([b0, b1, b2, a0, a1, a2], freqHz, sampleRate) {
  const at = (f) => {
    const w = (-2 * Math.PI * f) / sampleRate;
    const z1r = Math.cos(w), z1i = Math.sin(w);
    const z2r = z1r * z1r - z1i * z1i, z2i = 2 * z1r * z1i;
    const nr = b0 + b1 * z1r + b2 * z2r, ni = b1 * z1i + b2 * z2i;
    const dr = a0 + a1 * z1r + a2 * z2r, di = a1 * z1i + a2 * z2i;
    return Math.hypot(nr, ni) / Math.hypot(dr, di);
  };
  let magnitude = at(freqHz);
  // A corner at half the rate: a double zero and pole at z = -1 cancel; the limit from below.
  if (!Number.isFinite(magnitude)) magnitude = at(freqHz * (1 - 1e-6));
  return 20 * Math.log10(magnitude);
}

// A corner at or past half the rate leaves the stage at its limit: flat at the low shelf's gain,
// 0 dB for the high shelf.
function stageDb(high, cornerHz, gainDb, freqHz, sampleRate) {
  if (cornerHz >= sampleRate / 2) return high ? 0 : gainDb;
  return biquadDb(shelf(high, cornerHz, gainDb, sampleRate), freqHz, sampleRate);
}

export function designedDb(values, stage, freqHz, sampleRate) {
  let db = 0;
  if (stage !== 'high') db += stageDb(false, values[0], values[1], freqHz, sampleRate);
  if (stage !== 'low') db += stageDb(true, values[2], values[3], freqHz, sampleRate);
  return db;
}

export function logFrequencies(lowHz, sampleRate, points) {
  const highHz = sampleRate / 2;
  const freqs = [];
  for (let i = 0; i < points; ++i) freqs.push(lowHz * (highHz / lowHz) ** (i / (points - 1)));
  freqs[points - 1] = highHz;
  return freqs;
}

// The module's rule: the stored corner against the float rate.
function atLimit(cornerHz, sampleRate) { return cornerHz / Math.fround(sampleRate) >= 0.5; }

// Where the measured response departs most from the textbook, 20 Hz to min(20 kHz, 0.45 rate).
export function largestDeparture(impulse, values, sampleRate) {
  const worst = { checked: false, freqHz: 0, measuredDb: 0, textbookDb: 0 };
  const low = 20, high = Math.min(20000, 0.45 * sampleRate);
  if (!(high >= low)) return worst;
  worst.checked = true;
  const freqs = [];
  const steps = Math.ceil(Math.log10(high / low) * DEPARTURE_POINTS_PER_DECADE);
  for (let i = 0; i <= steps; ++i) freqs.push(steps === 0 ? low : low * (high / low) ** (i / steps));
  for (const corner of [values[0], values[2]]) if (corner >= low && corner <= high) freqs.push(corner);
  let first = true;
  for (const f of freqs) {
    const measured = responseDb(impulse, f, sampleRate);
    const textbook = designedDb(values, 'both', f, sampleRate);
    if (first || Math.abs(measured - textbook) > Math.abs(worst.measuredDb - worst.textbookDb)) {
      Object.assign(worst, { freqHz: f, measuredDb: measured, textbookDb: textbook });
      first = false;
    }
  }
  return worst;
}

export function departureWarns(d) {
  return d.checked && !(Math.abs(d.measuredDb - d.textbookDb) <= DEPARTURE_WARNING_DB);
}

// printf's %g for the magnitudes shown here (six significant digits, no trailing zeros).
export function formatG(x) {
  if (x === 0) return '0';
  const exponent = Math.floor(Math.log10(Math.abs(x)));
  if (exponent < -4 || exponent >= 6) return x.toExponential(5).replace(/\.?0+e/, 'e');
  return String(Number(x.toPrecision(6)));
}

function signedDb(db) {
  const v = Math.abs(db) < 0.05 ? 0 : db;
  return `${v >= 0 ? '+' : '-'}${Math.abs(v).toFixed(1)} dB`;
}

// The tool's warning line, or '' where the filter keeps within a decibel of the textbook.
export function departureWarning(d, values, sampleRate) {
  if (!departureWarns(d)) return '';
  let corner = 0;
  let nearest = Infinity;
  for (const [hz, gain] of [[values[0], values[1]], [values[2], values[3]]]) {
    if (gain === 0 || atLimit(hz, sampleRate)) continue;
    const distance = Math.abs(Math.log(hz / d.freqHz));
    if (distance < nearest) { nearest = distance; corner = hz; }
  }
  let text = `at ${formatG(d.freqHz)} Hz the filter gives ${signedDb(d.measuredDb)} where the ` +
    `textbook shelf gives ${signedDb(d.textbookDb)} (${Math.abs(d.measuredDb - d.textbookDb).toFixed(1)} ` +
    `dB apart): its coefficients are 32-bit floats, too coarse at ${sampleRate} Hz`;
  if (corner > 0) text += ` for a ${formatG(corner)} Hz corner`;
  return text;
}

// The stages as the module applies them ("high 22050 Hz: at or above half the rate, unity").
export function describeDesign(values, sampleRate) {
  const stage = (name, hz, gain, high) => {
    const sign = gain > 0 ? '+' : '';
    let text = `${name} ${formatG(hz)} Hz`;
    if (!atLimit(hz, sampleRate)) return `${text} ${sign}${formatG(gain)} dB`;
    text += ': at or above half the rate, ';
    if (high || gain === 0) return `${text}unity`;
    return `${text}flat at ${sign}${formatG(gain)} dB`;
  };
  return `${stage('low', values[0], values[1], false)}, ${stage('high', values[2], values[3], true)}`;
}

// The curves the tool draws: both stages, each stage alone (the other at 0 dB) and the textbook.
export function measureResponse(exports, sampleRate, values, points = 400) {
  const lowest = Math.max(1, Math.min(values[0], values[2]) / 10);
  const freqs = logFrequencies(Math.min(10, 10 ** Math.floor(Math.log10(lowest))), sampleRate, points);
  const lowOnly = [values[0], values[1], values[2], 0];
  const highOnly = [values[0], 0, values[2], values[3]];
  const both = measureImpulseResponse(exports, sampleRate, values);
  const low = measureImpulseResponse(exports, sampleRate, lowOnly);
  const high = measureImpulseResponse(exports, sampleRate, highOnly);
  const curves = {
    sampleRate, values: [...values], freqHz: freqs, bothDb: [], lowDb: [], highDb: [], designedDb: [],
    impulse: both.impulse, settled: both.settled && low.settled && high.settled,
  };
  for (const f of freqs) {
    curves.bothDb.push(responseDb(both.impulse, f, sampleRate));
    curves.lowDb.push(responseDb(low.impulse, f, sampleRate));
    curves.highDb.push(responseDb(high.impulse, f, sampleRate));
    curves.designedDb.push(designedDb(values, 'both', f, sampleRate));
  }
  curves.departure = largestDeparture(both.impulse, values, sampleRate);
  curves.warning = departureWarning(curves.departure, values, sampleRate);
  return curves;
}
