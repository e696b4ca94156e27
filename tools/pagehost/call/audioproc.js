'use strict';
// Reads the capture chain's debug record (audioproc.dat): size-prefixed protocol-buffer events
// of three kinds (init, far-end frame, capture frame in and out). Returns the far-end frames,
// the capture frames as they came in and as they left (Int16Arrays, in order) and the stream
// delay, drift and analog level given with each capture frame.

function varint(b, at) {
  let v = 0, shift = 0, byte;
  do {
    byte = b[at.i++];
    v += (byte & 0x7f) * 2 ** shift;
    shift += 7;
  } while (byte & 0x80);
  return v;
}

// The fields of one message: number -> last value (numbers) or Buffer (length-delimited).
function fields(b) {
  const out = {};
  const at = { i: 0 };
  while (at.i < b.length) {
    const key = varint(b, at);
    const number = Math.floor(key / 8), wire = key & 7;
    if (wire === 0) {
      out[number] = varint(b, at);
    } else if (wire === 2) {
      const n = varint(b, at);
      out[number] = b.subarray(at.i, at.i + n);
      at.i += n;
    } else if (wire === 5) {
      out[number] = b.readUInt32LE(at.i);
      at.i += 4;
    } else if (wire === 1) {
      at.i += 8;
    } else {
      throw new Error(`audioproc: wire type ${wire}`);
    }
  }
  return out;
}

const samples = (buf) => Int16Array.from({ length: buf.length / 2 }, (_, i) => buf.readInt16LE(2 * i));
const signed = (v) => (v >= 2 ** 31 ? v - 2 ** 32 : v);

function readAudioproc(bytes) {
  const far = [], input = [], output = [], delay = [], drift = [], level = [];
  let at = 0;
  while (at + 4 <= bytes.length) {
    const size = bytes.readInt32LE(at);
    at += 4;
    if (size <= 0 || at + size > bytes.length) break;
    const event = fields(bytes.subarray(at, at + size));
    at += size;
    if (event[1] === 1 && event[3]) {
      const r = fields(event[3]);
      if (r[1]) far.push(samples(r[1]));
    } else if (event[1] === 2 && event[4]) {
      const s = fields(event[4]);
      if (s[1]) {
        input.push(samples(s[1]));
        delay.push(signed(s[3] || 0));
        drift.push(signed(s[4] || 0));
        level.push(signed(s[5] || 0));
      }
      if (s[2]) output.push(samples(s[2]));
    }
  }
  return { far, input, output, delay, drift, level };
}

module.exports = { readAudioproc };
