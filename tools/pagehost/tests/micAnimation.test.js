'use strict';
// The microphone's animation on a page in a call (own network namespace, own sound server): with
// "animated_mic_icon" and echo control mode 3, a talker in bursts on the microphone turns the
// page's mic-animation callback on (2) and off (0).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadPlugin, Page } = require('..');
const { until } = require('./helpers');
const { startMeetingPeers } = require('../call/peers');
const { startSoundServer } = require('../call/sound');
const { stopAndRemove } = require('../call/processes');

loadPlugin(process.env.KST_NPKSTPLUGIN);

const skip = process.env.KST_NETNS_SKIP;
const RATE = 16000;

// s16le mono at RATE: 2 s of a voiced talker (a gliding pitch with its harmonics, in syllables),
// then 2 s of silence, for `seconds`.
function talkerInBursts(seconds) {
  const out = Buffer.alloc(RATE * seconds * 2);
  let phase = 0;
  for (let i = 0; i < RATE * seconds; ++i) {
    const t = i / RATE;
    const pitch = 150 + 40 * Math.sin(2 * Math.PI * 0.37 * t);
    phase += (2 * Math.PI * pitch) / RATE;
    const syllable = Math.max(0, Math.sin(2 * Math.PI * 3.7 * t)) ** 0.6;
    let v = 0;
    for (let h = 1; h * pitch < 3400; ++h) v += Math.sin(h * phase + h) / h;
    const talking = Math.floor(t / 2) % 2 === 0;
    out.writeInt16LE(talking ? Math.round(Math.max(-32000, Math.min(32000, 6000 * syllable * v))) : 0, 2 * i);
  }
  return out;
}

// A 48 kHz stereo WAV of silence lasting `seconds`.
function silentWav(seconds) {
  const data = 48000 * 4 * seconds;
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(48000, 24);
  header.writeUInt32LE(48000 * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data, 40);
  return Buffer.concat([header, Buffer.alloc(data)]);
}

test('a talker in bursts turns the page\'s mic animation on and off', { skip }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-micanim-'));
  // The sound server comes first: the plug-in connects to it once.
  const sound = await startSoundServer(work);
  const talker = path.join(work, 'talker.raw');
  fs.writeFileSync(talker, talkerInBursts(40));
  // baresip sends silence: the talker is all the echo control hears.
  const silence = path.join(work, 'silence.wav');
  fs.writeFileSync(silence, silentWav(60));
  const peers = await startMeetingPeers({ play: silence });
  const page = new Page({ location: 'https://meet.kestrin.com/room/animated' });
  let feed;
  try {
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, { tries: 600 });
    assert.strictEqual(main.enableMeetingFeatures({ animated_mic_icon: true }), 0);
    const levels = [];
    const stamps = [];
    assert.strictEqual(main.registerAudioMicAnimationCallback((level) => { levels.push(level); stamps.push(Date.now()); }), 0);
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    let local, failed;
    main.getUserMedia(['', 'Monitor of VirtualSource', 'VirtualSink', '', 'vsrc.monitor', 'vsink'],
      (s) => { local = s; }, (code) => { failed = code; });
    await until(() => local !== undefined || failed !== undefined, { tries: 600 });
    assert.strictEqual(failed, undefined);
    const pc = main.newPeerConnection();
    let stream;
    pc.onaddstream = (s) => { stream = s; };
    const results = [];
    assert.strictEqual(pc.makeCallWithURI3('Alice', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (status) => results.push(['success', status]), (status) => results.push(['failure', status])), 0);
    await until(() => results.length > 0 && stream !== undefined, { tries: 600 });
    assert.deepStrictEqual(results[0], ['success', 0]);
    assert.strictEqual(main.setAudioConfigOptions({ aec: 1 }), 0);
    feed = sound.client(['pacat', '--playback', '--device=vsrc', '--format=s16le', `--rate=${RATE}`, '--channels=1',
      '--raw', talker]);
    const fed = Date.now();
    // The page hears the last state of each short spell, so repeats are left out: on with the
    // talk, off in the silence after it, on again with the next burst.
    const changes = () => levels.filter((level, i) => i === 0 || level !== levels[i - 1]);
    await until(() => changes().length >= 3, { tries: 1200 }).catch(() => assert.fail(`levels ${levels}`));
    t.diagnostic(`levels ${levels.map((l, i) => `${l}@${stamps[i] - fed}`)}`);
    assert.deepStrictEqual(changes().slice(0, 3), [2, 0, 2], `levels ${levels}`);
    main.close();
    await until(() => disconnects.length > 0, { tries: 400 });
  } finally {
    page.close();
    if (feed) await stopAndRemove([feed]);
    await peers.stop();
    await sound.stop();
    fs.rmSync(work, { recursive: true, force: true, maxRetries: 5 });
  }
});
