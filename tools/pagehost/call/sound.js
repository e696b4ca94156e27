'use strict';
// A private sound server for calls that are heard, and the measures of what was heard.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { stopAndRemove } = require('./processes');

const RATE = 16000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(condition, what, tries = 800) {
  for (let i = 0; i < tries; ++i) {
    if (condition()) return;
    await sleep(25);
  }
  throw new Error(`no answer: ${what}`);
}

// A private sound server: sinks "vsink" (the speaker) and "vsrc" (whose monitor is the microphone).
async function startSoundServer(dir) {
  fs.mkdirSync(path.join(dir, 'home'));
  fs.mkdirSync(path.join(dir, 'runtime'), { mode: 0o700 });
  const socket = path.join(dir, 'runtime', 'native');
  fs.writeFileSync(path.join(dir, 'heard.pa'), [
    'load-module module-null-sink sink_name=vsink sink_properties=device.description=VirtualSink',
    'load-module module-null-sink sink_name=vsrc sink_properties=device.description=VirtualSource',
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    'set-default-sink vsink', 'set-default-source vsrc.monitor', ''].join('\n'));
  const env = { ...process.env, HOME: path.join(dir, 'home'), XDG_RUNTIME_DIR: path.join(dir, 'runtime') };
  delete env.LD_PRELOAD;
  const daemon = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
    '-F', path.join(dir, 'heard.pa'), '--log-target=stderr', '--log-level=0'], { env, stdio: 'ignore' });
  env.PULSE_SERVER = `unix:${socket}`;
  await until(() => spawnSync('pactl', ['info'], { env }).status === 0, 'the sound server');
  process.env.PULSE_SERVER = env.PULSE_SERVER;
  const client = (args) => spawn(args[0], args.slice(1), { env, stdio: 'ignore' });
  return { env, client, stop: () => stopAndRemove([daemon]) };
}

// s16le mono at RATE: `hz` for half a second, silence for half a second, for `seconds`.
function bursts(seconds, hz = 1000) {
  const out = Buffer.alloc(RATE * seconds * 2);
  for (let i = 0; i < RATE * seconds; ++i) {
    const on = Math.floor(i / (RATE / 2)) % 2 === 0;
    out.writeInt16LE(on ? Math.round(12000 * Math.sin((2 * Math.PI * hz * i) / RATE)) : 0, 2 * i);
  }
  return out;
}

// The first channel of a 16-bit WAV as floats, and its rate; the data runs to the end of the
// file, as a recorder stopped early may not have written its length.
function readWav(file) {
  const b = fs.readFileSync(file);
  let at = 12, channels = 1, rate = 0, bits = 16;
  while (at + 8 <= b.length) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      channels = b.readUInt16LE(at + 10);
      rate = b.readUInt32LE(at + 12);
      bits = b.readUInt16LE(at + 22);
    }
    if (id === 'data') {
      if (bits !== 16) throw new Error(`${file}: ${bits}-bit samples`);
      const samples = [];
      for (let p = at + 8; p + 2 * channels <= b.length; p += 2 * channels) samples.push(b.readInt16LE(p) / 32768);
      return { samples, rate };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data`);
}

// Power at `hz` over samples[from, from + n) (Goertzel), normalised to the block length.
function powerAt(x, from, n, rate, hz) {
  const k = 2 * Math.cos((2 * Math.PI * hz) / rate);
  let s1 = 0, s2 = 0;
  for (let i = from; i < from + n && i < x.length; ++i) {
    const s0 = x[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

// The strongest 1 Hz bin from 50 Hz to 3.4 kHz, how far (dB) `hz` +-2 stands above every bin
// more than `guard` Hz away from it, and the RMS level (dBFS) of the span.
function measure(x, from, n, rate, hz, guard) {
  // Each bin is a whole number of hertz, whose phase repeats every `rate` samples: the span
  // folded onto one second has the same power in every bin, for a fraction of the work.
  const folded = new Float64Array(Math.min(n, rate));
  for (let i = from; i < from + n && i < x.length; ++i) folded[(i - from) % folded.length] += x[i];
  const power = (f) => powerAt(folded, 0, folded.length, rate, f) * (folded.length / n) ** 2;
  let peak = 0, peakHz = 0, tone = 0, rest = 1e-20, sum = 0;
  for (let f = 50; f <= 3400; ++f) {
    const p = power(f);
    if (p > peak) [peak, peakHz] = [p, f];
    if (Math.abs(f - hz) <= 2) tone = Math.max(tone, p);
    else if (Math.abs(f - hz) > guard) rest = Math.max(rest, p);
  }
  for (let i = from; i < from + n; ++i) sum += x[i] * x[i];
  return { peakHz, margin: 10 * Math.log10(Math.max(tone, 1e-20) / rest), level: 10 * Math.log10(sum / n + 1e-20) };
}

module.exports = { RATE, sleep, until, startSoundServer, bursts, readWav, powerAt, measure };
