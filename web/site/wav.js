// WAVE files: reading one at its own rate (no resampling) with the tool's sample conversion, and
// writing 32-bit float WAVE as the tool's `--format float` does.

// A 32-bit float WAVE file of the channels (Float32Arrays of one length), interleaved: the fmt,
// fact and data chunks the tool writes (not its PEAK chunk, which holds the time of writing).
export function floatWav(channels, sampleRate) {
  const count = channels.length;
  const frames = count ? channels[0].length : 0;
  const dataBytes = frames * count * 4;
  const header = 12 + 24 + 12 + 8; // RIFF, fmt, fact, data headers
  const buffer = new ArrayBuffer(header + dataBytes);
  const view = new DataView(buffer);
  let at = 0;
  const tag = (text) => { for (const ch of text) view.setUint8(at++, ch.charCodeAt(0)); };
  const u32 = (v) => { view.setUint32(at, v, true); at += 4; };
  const u16 = (v) => { view.setUint16(at, v, true); at += 2; };
  tag('RIFF'); u32(buffer.byteLength - 8); tag('WAVE');
  tag('fmt '); u32(16); u16(3); u16(count); u32(sampleRate); u32(sampleRate * count * 4);
  u16(count * 4); u16(32);
  tag('fact'); u32(4); u32(frames);
  tag('data'); u32(dataBytes);
  for (let i = 0; i < frames; ++i) {
    for (let c = 0; c < count; ++c) { view.setFloat32(at, channels[c][i], true); at += 4; }
  }
  return buffer;
}

// The samples of a 32-bit float WAVE file, interleaved, or null for any other encoding.
export function floatWavSamples(arrayBuffer) {
  const view = new DataView(arrayBuffer);
  const tag = (at) => String.fromCharCode(...new Uint8Array(arrayBuffer, at, 4));
  let format = 0;
  let bits = 0;
  for (let at = 12; at + 8 <= view.byteLength;) {
    const size = view.getUint32(at + 4, true);
    if (tag(at) === 'fmt ') {
      format = view.getUint16(at + 8, true);
      bits = view.getUint16(at + 22, true);
      // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes.
      if (format === 0xfffe && size >= 40) format = view.getUint16(at + 32, true);
    } else if (tag(at) === 'data') {
      if (format !== 3 || bits !== 32) return null;
      const bytes = arrayBuffer.slice(at + 8, at + 8 + Math.min(size, view.byteLength - at - 8));
      return new Float32Array(bytes);
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

// The samples of a WAVE file as float planes, converted as libsndfile (and so the tool) converts
// them: integers over 2^(bits - 1), 8-bit ones offset by 128, floats as they are. Browsers'
// decoders scale positive and negative integers differently, so the page reads WAVE itself.
// { sampleRate, planes } or null for a file this does not read (the browser's decoder then).
export function wavPlanes(arrayBuffer) {
  const view = new DataView(arrayBuffer);
  const tag = (at) => String.fromCharCode(...new Uint8Array(arrayBuffer, at, 4));
  if (view.byteLength < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null;
  let fmt = null;
  for (let at = 12; at + 8 <= view.byteLength;) {
    const size = view.getUint32(at + 4, true);
    if (tag(at) === 'fmt ' && size >= 16) {
      let format = view.getUint16(at + 8, true);
      if (format === 0xfffe && size >= 40) format = view.getUint16(at + 32, true);
      fmt = { format, channels: view.getUint16(at + 10, true), sampleRate: view.getUint32(at + 12, true),
        bits: view.getUint16(at + 22, true) };
    } else if (tag(at) === 'data' && fmt) {
      const { format, channels, bits } = fmt;
      const bytes = bits / 8;
      const known = (format === 1 && [8, 16, 24, 32].includes(bits)) || (format === 3 && [32, 64].includes(bits));
      if (!known || channels < 1) return null;
      const frames = Math.floor(Math.min(size, view.byteLength - at - 8) / (bytes * channels));
      const read = {
        1: { 8: (p) => (view.getUint8(p) - 128) / 2 ** 7, 16: (p) => view.getInt16(p, true) / 2 ** 15,
          24: (p) => ((view.getUint8(p) | (view.getUint8(p + 1) << 8) | (view.getInt8(p + 2) << 16))) / 2 ** 23,
          32: (p) => Math.fround(view.getInt32(p, true)) / 2 ** 31 },
        3: { 32: (p) => view.getFloat32(p, true), 64: (p) => view.getFloat64(p, true) },
      }[format][bits];
      const planes = Array.from({ length: channels }, () => new Float32Array(frames));
      let p = at + 8;
      for (let i = 0; i < frames; ++i) {
        for (let c = 0; c < channels; ++c, p += bytes) planes[c][i] = read(p);
      }
      return { sampleRate: fmt.sampleRate, planes };
    }
    at += 8 + size + (size & 1);
  }
  return null;
}
