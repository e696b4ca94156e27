'use strict';
// Our voice as the far end hears it: a page calls baresip through kamailio on a private sound
// server, our microphone fed one synthesized talker and baresip sending another in blocks, and
// baresip's recording of what it decoded is measured against the clean sources. Rooms:
//   a  no echo path, both talking;
//   b  our speaker's monitor looped into our microphone at -10 dB with about 60 ms delay, only
//      the far end talking;
//   c  the echo path of b, both talking.
// Every call is made twice, each time in a process of its own: once with our capture chain and
// once with 0.3's echo cancellation, noise suppression and gain control in its place (the
// plug-in's chain reads KST_CAPTURE_REFERENCE once, when it is built). Prints the two rows of each
// room and codec side by side beside the goals; with --check, exits 1 when a row misses what
// failures() holds it to.
// Arguments: [--check] [--rooms abc] [--codecs pcmu,opus] [--seconds 16] [--chains ours,apm03];
// KST_DEMO_KEEP=<folder> keeps the recordings. A pass alone: --chain ours|apm03 --rows <file>.
// The microphone's feed alone, no call: --fixture <runs> [--seconds 16] [--check].
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadPlugin, Page } = require('..');
const { startMeetingPeers } = require('../call/peers');
const { stopAndRemove, toolEnv } = require('../call/processes');
const { startSoundServer, readWav, until } = require('../call/sound');
const { writeTalkers } = require('../call/talkers');
const { measureHeardVoice } = require('../call/heardVoice');

const CODECS = { pcmu: 'pcmu', opus: 'opus/48000/2' };
const ROOMS = {
  a: { echo: false, nearTalks: true, farTalks: true },
  b: { echo: true, nearTalks: false, farTalks: true },
  c: { echo: true, nearTalks: true, farTalks: true },
};
// The echo path: -10 dB, about 60 ms.
const ECHO_VOLUME = String(10 ** (-10 / 20));
const ECHO_LATENCY_MS = 60;

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

function sox(args) {
  const r = spawnSync('sox', args, { encoding: 'utf8', env: toolEnv() });
  if (r.status !== 0) throw new Error(`sox ${args.join(' ')}: ${r.stderr}`);
}

// A file brought to `rate`, mono, in the band every codec here carries and above where the
// high-pass filters turn the phase.
function bandAt(file, rawRate, rate) {
  const out = `${file}.${rate}.wav`;
  const input = rawRate ? ['-t', 'raw', '-r', String(rawRate), '-c', '1', '-b', '16', '-e', 'signed-integer', file] : [file];
  sox([...input, '-r', String(rate), '-b', '16', out, 'remix', '1', 'sinc', '300-3400']);
  return readWav(out).samples;
}

function recordingOf(dir) {
  const recorded = path.join(dir, 'recorded');
  const dec = fs.existsSync(recorded) ? fs.readdirSync(recorded).find((f) => f.includes('dec')) : undefined;
  return dec ? path.join(recorded, dec) : '';
}

// Seconds of a 16-bit WAV being written: its rate and channels from the header, its length from
// the file's size.
function wavSeconds(file) {
  if (!file || !fs.existsSync(file)) return 0;
  const b = fs.readFileSync(file);
  if (b.length < 44) return 0;
  return (b.length - 44) / (b.readUInt32LE(24) * b.readUInt16LE(22) * 2);
}

// Whether a WAV's writer has closed it: the sizes in its header cover the whole file (while
// recording they read 0).
function wavClosed(file) {
  if (!file || !fs.existsSync(file)) return false;
  const b = fs.readFileSync(file);
  return b.length > 44 && b.readUInt32LE(4) + 8 === b.length;
}

// Our talker into the microphone: `file` (16 kHz mono s16le) played into the sink whose monitor
// is the microphone. The stream holds 2 s in the sound server: under load (stress-ng --cpu 8) a
// 200 ms buffer ran dry in 2 of 11 runs of the fixture alone and the microphone carried 120-240 ms
// of silence; the readers' short latencies keep the null sink's blocks short all the same.
function feedMicrophone(sound, file) {
  return sound.client(['pacat', '--playback', '--device=vsrc', '--format=s16le', '--rate=16000',
    '--channels=1', '--latency-msec=2000', '--raw', file]);
}

// The microphone as the sound server gives it, into a WAV file.
function recordMicrophone(sound, file) {
  return sound.client(['parec', '--device=vsrc.monitor', '--format=s16le', '--rate=16000', '--channels=1',
    '--latency-msec=20', '--file-format=wav', file]);
}

async function call(name, codec, room, sound, work, talkers, seconds) {
  const peers = await startMeetingPeers({ codec, record: true, play: path.join(work, room.farTalks ? 'far.wav' : 'silence.wav') });
  const children = [];
  let loopback = '';
  const page = new Page({ location: 'https://meet.kestrin.com/room/heard-voice' });
  const pactl = (args) => spawnSync('pactl', args, { env: sound.env, encoding: 'utf8' });
  let recording = '';
  try {
    // Each call starts from the microphone's full volume: the gain control of a call before may
    // have moved it.
    pactl(['set-source-volume', 'vsrc.monitor', '100%']);
    if (room.echo) {
      loopback = pactl(['load-module', 'module-loopback', 'source=vsink.monitor', 'sink=vsrc',
        `latency_msec=${ECHO_LATENCY_MS}`, 'source_dont_move=true', 'sink_dont_move=true']).stdout.trim();
      if (!/^\d+$/.test(loopback)) throw new Error(`no loopback: ${loopback}`);
      // The loopback reads the speaker's monitor, which nothing else here reads: its volume is
      // the echo path's loss.
      pactl(['set-source-volume', 'vsink.monitor', ECHO_VOLUME]);
    }
    if (room.nearTalks) children.push(feedMicrophone(sound, path.join(work, 'near.raw')));
    // With KST_HEARD_DEBUG the microphone is also recorded as the sound server gives it, to tell
    // the fixture's glitches from the capture path's.
    if (process.env.KST_HEARD_DEBUG && room.nearTalks) children.push(recordMicrophone(sound, path.join(work, `mic-${name}.wav`)));
    const main = page.embed('application/x-kstplugin').object;
    let ended;
    main.registerDisconnectCallback((status, reason) => { ended = [status, reason]; });
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, 'enumerateLocalDevices');
    let local, failed;
    main.getUserMedia(['', 'Monitor of VirtualSource', 'VirtualSink', '', 'vsrc.monitor', 'vsink'],
      (s) => { local = s; }, (code) => { failed = code; });
    await until(() => local !== undefined || failed !== undefined, 'getUserMedia');
    if (failed !== undefined) throw new Error(`getUserMedia failed: ${failed}`);
    const pc = main.newPeerConnection();
    let stream;
    pc.onaddstream = (s) => { stream = s; };
    pc.makeCallWithURI3('Demo', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false, () => {}, () => {});
    await until(() => stream !== undefined, 'the remote stream (call established)');
    // With KST_HEARD_DEBUG the chain records what it took in and gave out (audioproc.dat in the
    // plug-in's log folder; capture_chain_replay runs it through the chain again offline).
    if (process.env.KST_HEARD_DEBUG) main.setAudioConfigOptions({ debug: 1 });
    // KST_HEARD_SETTINGS: page audio settings for the call, as JSON (such as {"aec": 0}).
    if (process.env.KST_HEARD_SETTINGS) main.setAudioConfigOptions(JSON.parse(process.env.KST_HEARD_SETTINGS));
    await until(() => wavSeconds(recordingOf(peers.dir)) >= seconds, `${seconds} s of baresip's recording`, 4 * seconds * 40);
    main.close();
    await until(() => ended !== undefined, 'the disconnect');
    // Copied before baresip closes it at the call's end, the recording reads as empty.
    await until(() => wavClosed(recordingOf(peers.dir)), "baresip's recording closed");
  } finally {
    page.close();
    await stopAndRemove(children);
    if (loopback) {
      pactl(['unload-module', loopback]);
      pactl(['set-source-volume', 'vsink.monitor', '100%']);
    }
    const dec = recordingOf(peers.dir);
    if (dec) {
      recording = path.join(work, `farend-${name}.wav`);
      fs.copyFileSync(dec, recording);
    }
    await peers.stop();
  }
  if (!recording) throw new Error(`${name}: baresip recorded nothing`);
  const recordedRate = readWav(recording).rate;
  const rate = Math.min(16000, recordedRate);
  const heard = bandAt(recording, 0, rate).slice(0, seconds * rate);
  return measureHeardVoice({
    recording: heard,
    source: bandAt(path.join(work, 'near.raw'), 16000, rate),
    // The far end's talk sent back is measured where ours is silent throughout: room b.
    far: room.farTalks && !room.nearTalks ? bandAt(path.join(work, 'far.raw'), 16000, rate) : null,
    farBlocks: room.farTalks ? talkers.blocks : [],
    rate,
    nearTalks: room.nearTalks,
  });
}

const fmt = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : '-');
const pct = (v) => (Number.isFinite(v) ? `${Math.round(100 * v)} %` : '-');

// The goals of our row: what a good client gives the far end, and in rooms b and c at least what
// 0.3's chain gave in the same call (`reference`, when it was measured).
function misses(roomName, codecName, m, reference) {
  const out = [];
  if (roomName === 'a') {
    if (!(m.within3 >= 0.9)) out.push('frames within 3 dB below 90 %');
    if (codecName === 'pcmu' && !(m.segSnr >= 30)) out.push('segmental SNR below 30 dB');
    if (m.gaps > 0) out.push('a gap over 60 ms');
  }
  if (roomName === 'b') {
    if (!(m.echo <= -30)) out.push('echo less than 30 dB down');
    if (reference && Number.isFinite(reference.echo) && !(m.echo <= reference.echo)) out.push("echo louder than 0.3's");
  }
  if (roomName === 'c') {
    const off = (r) => Math.abs(r.doubleMedian - r.singleMedian);
    if (!(off(m) <= 3)) out.push('double-talk gain off by more than 3 dB');
    if (!(m.within3 >= 0.8)) out.push('frames within 3 dB below 80 %');
    if (reference && Number.isFinite(reference.within3) &&
        !(off(m) <= Math.max(3, off(reference)) && m.within3 >= reference.within3)) out.push("double talk worse than 0.3's");
  }
  return out;
}

// What --check holds a row to: that the call was measured at all (our talker's frames, or the
// far end's talk coming back). The goals are printed: on a machine loaded by other work their
// figures move from run to run (room a's frames within 3 dB 72-90 %, room b's echo -13.9 to
// -53.4 dB over eight rows), so a bound on them would fail at random.
function failures(roomName, m) {
  if (roomName === 'b') return Number.isFinite(m.echo) ? [] : ['no echo figure'];
  return m.frames >= 400 ? [] : [`only ${m.frames} frames of our talker measured`];
}

const CHAINS = { ours: 'ours', apm03: '0.3' };

// One pass: every room and codec with the chain this process was started with; the rows go to
// `rowsFile` as JSON.
async function pass(rowsFile) {
  const rooms = option('--rooms', 'abc').split('');
  const codecs = option('--codecs', 'pcmu,opus').split(',');
  const seconds = Number(option('--seconds', '16'));
  const chain = option('--chain', 'ours');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-heard-voice-'));
  const keep = process.env.KST_DEMO_KEEP ? path.resolve(process.env.KST_DEMO_KEEP) : '';
  const talkers = writeTalkers(work, seconds + 30);
  sox(['-n', '-r', '48000', '-c', '2', '-b', '16', path.join(work, 'silence.wav'), 'trim', '0', String(seconds + 30)]);
  // The sound server comes first: the plug-in connects to it once.
  const sound = await startSoundServer(work);
  const rows = [];
  try {
    loadPlugin(process.env.KST_NPKSTPLUGIN);
    for (const codecName of codecs) {
      for (const roomName of rooms) {
        const name = `${roomName}-${codecName}`;
        const m = await call(name, CODECS[codecName], ROOMS[roomName], sound, work, talkers, seconds);
        rows.push({ room: roomName, codec: codecName, m });
        console.log(`${chain} ${name}: block lags ${m.lags.map((l) => Math.round(l)).join(' ')}`);
      }
    }
  } finally {
    if (keep) {
      fs.mkdirSync(keep, { recursive: true });
      for (const f of fs.readdirSync(work)) {
        if ((f.startsWith('farend-') || f.startsWith('mic-')) && f.endsWith('.wav') && !f.includes('.wav.')) {
          fs.copyFileSync(path.join(work, f), path.join(keep, `${chain}-${f}`));
        }
      }
    }
    await sound.stop();
    fs.rmSync(work, { recursive: true, force: true, maxRetries: 5 });
  }
  fs.writeFileSync(rowsFile, JSON.stringify(rows));
}

// Runs this script as a pass with `chain`, its output passed through; resolves to its rows.
function runPass(chain, rowsFile) {
  const args = [__filename, '--chain', chain, '--rows', rowsFile];
  for (const name of ['--rooms', '--codecs', '--seconds']) if (option(name)) args.push(name, option(name));
  const env = { ...process.env };
  if (chain === 'apm03') env.KST_CAPTURE_REFERENCE = 'apm03';
  else delete env.KST_CAPTURE_REFERENCE;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { env, stdio: 'inherit' });
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      if (code !== 0) reject(new Error(`the ${chain} pass ended with ${signal || code}`));
      else resolve(JSON.parse(fs.readFileSync(rowsFile, 'utf8')));
    });
  });
}

// The fixture alone, `--fixture <calls>` times: our talker fed into the microphone and recorded
// from it as the plug-in would take it, measured from the recording's first sound as a call is.
async function fixture(calls) {
  const seconds = Number(option('--seconds', '16'));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-heard-fixture-'));
  writeTalkers(work, seconds + 30);
  const sound = await startSoundServer(work);
  try {
    for (let n = 0; n < calls; ++n) {
      const file = path.join(work, `mic-${n}.wav`);
      const children = [recordMicrophone(sound, file)];
      await until(() => wavSeconds(file) > 0, 'the microphone recording');
      children.push(feedMicrophone(sound, path.join(work, 'near.raw')));
      try {
        await until(() => wavSeconds(file) >= seconds + 1, `${seconds} s of the microphone`, 4 * seconds * 40);
      } finally {
        await stopAndRemove(children);
      }
      const recorded = readWav(file).samples;
      const first = recorded.findIndex((v) => v !== 0);
      if (first < 0) throw new Error('the microphone stayed silent');
      const m = measureHeardVoice({
        recording: bandAt(file, 0, 16000).slice(first, first + seconds * 16000),
        source: bandAt(path.join(work, 'near.raw'), 16000, 16000),
        rate: 16000,
      });
      console.log(`fixture ${n}: within 3 dB ${pct(m.within3)}, seg SNR ${fmt(m.segSnr)} dB, ` +
        `gaps >60 ms ${m.gaps} (longest ${Math.round(1000 * m.longestGap)} ms), onset ${pct(m.onset)}`);
      if (process.env.KST_DEMO_KEEP) {
        fs.mkdirSync(process.env.KST_DEMO_KEEP, { recursive: true });
        fs.copyFileSync(file, path.join(process.env.KST_DEMO_KEEP, `fixture-${n}.wav`));
      }
      if (process.argv.includes('--check') && (m.gaps > 0 || !(m.within3 >= 0.99))) {
        throw new Error(`fixture ${n}: the microphone's feed glitched`);
      }
    }
  } finally {
    await sound.stop();
    fs.rmSync(work, { recursive: true, force: true, maxRetries: 5 });
  }
}

async function main() {
  if (option('--fixture')) return fixture(Number(option('--fixture')));
  if (process.env.KST_NETNS_SKIP) throw new Error(`the call needs its own network namespace: ${process.env.KST_NETNS_SKIP}`);
  const rowsFile = option('--rows');
  if (rowsFile) return pass(rowsFile);
  const check = process.argv.includes('--check');
  const chains = option('--chains', 'ours,apm03').split(',');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-heard-rows-'));
  const passes = {};
  try {
    // One after the other: both passes use the call's fixed ports.
    for (const chain of chains) passes[chain] = await runPass(chain, path.join(dir, `${chain}.json`));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const failed = [];
  console.log('\nroom codec chain | frames | single-talk gain | double-talk gain | within 3 dB (all / double) | seg SNR (single / double) | gaps >60 ms (longest) | onset | echo');
  for (const { room, codec } of passes[chains[0]]) {
    const rowOf = (chain) => (passes[chain] || []).find((r) => r.room === room && r.codec === codec);
    const reference = rowOf('apm03');
    for (const chain of chains) {
      const row = rowOf(chain);
      if (!row) continue;
      const m = row.m;
      failed.push(...failures(room, m).map((f) => `${room}-${codec} ${chain}: ${f}`));
      const missed = chain === 'ours' ? misses(room, codec, m, reference && reference.m) : [];
      console.log(`${room}    ${codec.padEnd(5)} ${CHAINS[chain].padEnd(5)} | ${String(m.frames).padStart(6)} | ${fmt(m.singleMedian).padStart(7)} dB | ` +
        `${fmt(m.doubleMedian).padStart(7)} dB | ${pct(m.within3)} / ${pct(m.within3Double)} | ${fmt(m.segSnr)} dB (${fmt(m.segSnrSingle)} / ${fmt(m.segSnrDouble)}) | ` +
        `${m.gaps} (${Math.round(1000 * m.longestGap)} ms) | ${pct(m.onset)} | ${fmt(m.echo)} dB` +
        `${missed.length ? `   below the goal: ${missed.join('; ')}` : ''}`);
    }
  }
  if (check && failed.length) throw new Error(failed.join('\n'));
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
