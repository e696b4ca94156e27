'use strict';
// The heard call, once per codec: a page chooses speaker "vsink" and microphone "vsrc.monitor"
// of a private sound server and calls baresip through kamailio. baresip plays 440 Hz; the
// microphone is fed 1010 Hz in half-second bursts. What our speaker played and what baresip
// decoded are recorded and measured here (and by sox, independently: its rough frequency counts
// crossings, so the silences between bursts pull it down); the run fails unless both
// directions are heard. With KST_DEMO_KEEP naming a folder, the four recordings stay there;
// a run that fails keeps them in a folder it names.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadPlugin, Page } = require('..');
const { startMeetingPeers } = require('../call/peers');
const { exited, stopAndRemove, toolEnv } = require('../call/processes');
const { startSoundServer, bursts, readWav, measure, sleep, until, RATE } = require('../call/sound');

// Not 1 kHz: baresip's 440 Hz through PCMU repeats its coding error every 50 ms, so what our
// speaker plays carries lines every 20 Hz, 1 kHz among them. A burst on one of those lines is
// coherent with the far end, and the canceller takes the start of each burst for its echo.
const BURST_HZ = 1010;
const CODECS = [['pcmu', 'pcmu'], ['opus', 'opus/48000/2']];

// A direction is heard when the strongest bin is the tone and the tone stands MARGIN_DB above
// the rest, over the whole span or in most of its seconds: on a starved machine the playout can
// run dry for a frame or two (20 ms of silence, seen at load 30 on eight cores), which spreads
// the tone over the neighbouring bins of the whole span, but of that second only.
const MARGIN_DB = 20;
const clear = (m, hz) => Math.abs(m.peakHz - hz) <= 2 && m.margin >= MARGIN_DB;
function heardSeconds(x, from, seconds, rate, hz, guard) {
  const each = [];
  for (let k = 0; k < seconds; ++k) each.push(measure(x, from + k * rate, rate, rate, hz, guard));
  const good = each.filter((m) => clear(m, hz)).length;
  return { heard: 2 * good > seconds, text: `per second ${each.map((m) => m.margin.toFixed(0)).join(' ')} dB, ${good} of ${seconds} clear` };
}

// sox's own reading of the same span of a file: rough frequency and RMS amplitude.
function soxStat(file, from, n, rate) {
  const r = spawnSync('sox', [file, '-n', 'trim', `${from / rate}`, `${n / rate}`, 'stat'], { encoding: 'utf8', env: toolEnv() });
  const frequency = /Rough\s+frequency:\s+(\d+)/.exec(r.stderr || '');
  const rms = /RMS\s+amplitude:\s+([\d.]+)/.exec(r.stderr || '');
  if (!frequency || !rms) return 'sox: no reading';
  return `sox: rough frequency ${frequency[1]} Hz, RMS ${(20 * Math.log10(Number(rms[1]) + 1e-12)).toFixed(1)} dBFS`;
}

async function heardCall(name, codec, sound, work, keep) {
  console.log(`\n${name}: page -> kamailio -> baresip offering only ${codec}`);
  const speakerFile = path.join(work, `speaker-${name}.wav`);
  const recorder = sound.client(['parec', '--device=vsink.monitor', '--format=s16le', `--rate=${RATE}`, '--channels=1',
    '--latency-msec=20', '--file-format=wav', speakerFile]);
  const peers = await startMeetingPeers({ codec, record: true });
  const page = new Page({ location: 'https://meet.kestrin.com/room/heard' });
  const size = () => (fs.existsSync(speakerFile) ? fs.statSync(speakerFile).size : 0);
  let inCall = 0;
  try {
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
    console.log(`  getUserMedia -> tracks ${local.tracks.map((t) => `${t.kind} "${t.label}"`).join(', ')}`);
    const pc = main.newPeerConnection();
    let stream, status;
    pc.onaddstream = (s) => { stream = s; };
    pc.makeCallWithURI3('Demo', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (v) => { status = v; }, (v) => { status = v; });
    await until(() => stream !== undefined, 'the remote stream (call established)');
    // Six seconds of the call on the speaker.
    const answered = size();
    await until(() => size() >= answered + 6 * RATE * 2, 'six seconds of the speaker');
    inCall = Math.floor((size() - 44) / 2);
    main.close();
    await until(() => ended !== undefined, 'the disconnect');
    console.log(`  call status ${status}, ended ${ended[0]} "${ended[1]}"`);
  } finally {
    page.close();
    recorder.kill('SIGINT');
    await exited(recorder);
    await sleep(300);
    // baresip's recording of what it decoded, taken before the peers' folder goes.
    const recorded = path.join(peers.dir, 'recorded');
    const dec = fs.existsSync(recorded) ? fs.readdirSync(recorded).find((f) => f.includes('dec')) : undefined;
    if (dec) fs.copyFileSync(path.join(recorded, dec), path.join(work, `farend-${name}.wav`));
    await peers.stop();
  }

  let heard = true;
  const speaker = readWav(speakerFile);
  const end = Math.min(speaker.samples.length, inCall);
  const s = measure(speaker.samples, end - 5 * speaker.rate, 5 * speaker.rate, speaker.rate, 440, 8);
  console.log(`  our speaker: strongest ${s.peakHz} Hz, 440 Hz ${s.margin.toFixed(1)} dB above the rest, ` +
    `level ${s.level.toFixed(1)} dBFS; ${soxStat(speakerFile, end - 5 * speaker.rate, 5 * speaker.rate, speaker.rate)}`);
  const sEach = heardSeconds(speaker.samples, end - 5 * speaker.rate, 5, speaker.rate, 440, 8);
  console.log(`    ${sEach.text}`);
  heard = heard && (clear(s, 440) || sEach.heard);
  const farFile = path.join(work, `farend-${name}.wav`);
  if (!fs.existsSync(farFile)) {
    console.log('  far end: baresip recorded nothing');
    heard = false;
  } else {
    const far = readWav(farFile);
    const span = Math.min(far.samples.length, 4 * far.rate);
    // Switching the bursts puts sidebands around the tone: 50 Hz either side are left out.
    const f = measure(far.samples, far.samples.length - span, span, far.rate, BURST_HZ, 50);
    console.log(`  far end: strongest ${f.peakHz} Hz, ${BURST_HZ} Hz ${f.margin.toFixed(1)} dB above the rest, ` +
      `level ${f.level.toFixed(1)} dBFS; ${soxStat(farFile, far.samples.length - span, span, far.rate)}`);
    const seconds = Math.floor(span / far.rate);
    const fEach = heardSeconds(far.samples, far.samples.length - seconds * far.rate, seconds, far.rate, BURST_HZ, 50);
    console.log(`    ${fEach.text}`);
    heard = heard && (clear(f, BURST_HZ) || fEach.heard);
  }
  const kept = keep || (heard ? '' : fs.mkdtempSync(path.join(os.tmpdir(), 'kst-heard-failed-')));
  if (kept) {
    for (const file of [speakerFile, farFile]) if (fs.existsSync(file)) fs.copyFileSync(file, path.join(kept, path.basename(file)));
    if (!keep) console.log(`  recordings kept in ${kept}`);
  }
  console.log(`  ${name}: ${heard ? 'heard both ways' : 'NOT heard both ways'}`);
  return heard;
}

async function main() {
  if (process.env.KST_NETNS_SKIP) throw new Error(`the call needs its own network namespace: ${process.env.KST_NETNS_SKIP}`);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-heard-'));
  const keep = process.env.KST_DEMO_KEEP ? path.resolve(process.env.KST_DEMO_KEEP) : '';
  if (keep) fs.mkdirSync(keep, { recursive: true });
  // The sound server comes first: the plug-in connects to it once.
  const sound = await startSoundServer(work);
  const microphone = path.join(work, 'bursts.raw');
  fs.writeFileSync(microphone, bursts(120, BURST_HZ));
  const feed = sound.client(['pacat', '--playback', '--device=vsrc', '--format=s16le', `--rate=${RATE}`, '--channels=1',
    '--raw', microphone]);
  let all = true;
  try {
    loadPlugin(process.env.KST_NPKSTPLUGIN);
    for (const [name, codec] of CODECS) all = (await heardCall(name, codec, sound, work, keep)) && all;
  } finally {
    // Both write into the folder until they have gone.
    await stopAndRemove([feed]);
    await sound.stop();
    fs.rmSync(work, { recursive: true, force: true, maxRetries: 5 });
  }
  if (keep) console.log(`\nrecordings kept in ${keep}`);
  if (!all) throw new Error('a call was not heard both ways');
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
