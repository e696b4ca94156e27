'use strict';
// Meeting calls with the meeting feature "ostrel_client_win": the voice library is the call's
// audio device. sipp answers with the library's codec on the port of the fake audio server in
// echo mode, so the talker fed into the microphone comes back on the speaker; answered without
// the codec, the call goes on with the built-in engine. Own network namespace (port 5060) and
// own sound server. With KST_VOICE_KEEP naming a folder, the capture, the speaker's recording
// and the state dump stay there.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadPlugin, Page } = require('..');
const { startVoiceFarEnd } = require('../call/voiceFarEnd');
const { exited } = require('../call/processes');
const { startSoundServer, readWav, measure, powerAt, sleep, until, RATE } = require('../call/sound');
const { findFiles, pluginLog } = require('./helpers');

const skip = process.env.KST_NETNS_SKIP;
let work, sound;

test.before(async () => {
  if (skip) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-voice-'));
  // A data folder of this run: the logs and the dump looked for are this run's.
  process.env.XDG_DATA_HOME = path.join(work, 'data');
  // The sound server comes first: the plug-in and the voice library connect to it once.
  sound = await startSoundServer(work);
  loadPlugin(process.env.KST_NPKSTPLUGIN);
});

test.after(async () => {
  if (skip) return;
  await sound.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

function keep(file) {
  const folder = process.env.KST_VOICE_KEEP;
  if (!folder || !fs.existsSync(file)) return;
  fs.mkdirSync(folder, { recursive: true });
  fs.copyFileSync(file, path.join(folder, path.basename(file)));
}

// The call's RTP and RTCP as tshark reads them, the server's port decoded as RTP and the next
// as RTCP.
function tsharkFields(file, port, filter, fields) {
  const out = execFileSync('tshark', ['-r', file, '-d', `udp.port==${port},rtp`, '-d', `udp.port==${port + 1},rtcp`,
    '-Y', filter, '-T', 'fields', '-E', 'separator=,', ...fields.flatMap((f) => ['-e', f])],
  { stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 64 << 20 }).toString();
  return out.split('\n').filter((l) => l.trim()).map((l) => l.split(','));
}

// s16le mono at RATE: 1 kHz in 100 ms pieces switched on and off by a fixed pseudo-random
// sequence, so that the delay of the echo is found without the ambiguity of a period.
function talkerSignal(seconds) {
  const out = Buffer.alloc(RATE * seconds * 2);
  let state = 12345, on = false;
  for (let i = 0; i < RATE * seconds; ++i) {
    if (i % (RATE / 10) === 0) {
      state = (state * 1103515245 + 12345) % 2147483648;
      on = (state >> 16) % 2 === 1;
    }
    out.writeInt16LE(on ? Math.round(12000 * Math.sin((2 * Math.PI * 1000 * i) / RATE)) : 0, 2 * i);
  }
  return out;
}

// s16le mono at RATE: a talker that never pauses, its pitch jumping every 100 ms between 300 Hz
// and 3 kHz.
function speakingSignal(seconds) {
  const out = Buffer.alloc(RATE * seconds * 2);
  let state = 4321, hz = 1000, phase = 0;
  for (let i = 0; i < RATE * seconds; ++i) {
    if (i % (RATE / 10) === 0) {
      state = (state * 1103515245 + 12345) % 2147483648;
      hz = 300 + ((state >> 16) % 2700);
    }
    phase += (2 * Math.PI * hz) / RATE;
    out.writeInt16LE(Math.round(12000 * Math.sin(phase)), 2 * i);
  }
  return out;
}

// The 1 kHz power of the last second a recording in progress holds (samples after its 44-byte
// header).
function heardLately(file) {
  const bytes = fs.existsSync(file) ? fs.readFileSync(file) : Buffer.alloc(0);
  const n = Math.max(0, Math.floor((bytes.length - 44) / 2));
  const from = Math.max(0, n - RATE);
  const x = new Float64Array(n - from);
  for (let i = 0; i < x.length; ++i) x[i] = bytes.readInt16LE(44 + 2 * (from + i)) / 32768;
  return x.length ? powerAt(x, 0, x.length, RATE, 1000) : 0;
}

// The 1 kHz power envelope of a recording in 20 ms steps.
function envelope(x, rate) {
  const step = rate / 50;
  const out = [];
  for (let at = 0; at + step <= x.length; at += step) out.push(powerAt(x, at, step, rate, 1000));
  return out;
}

// The lag (in 20 ms steps, 0 to maxLag) at which b follows a best.
function bestLag(a, b, maxLag) {
  let best = 0, bestScore = -Infinity;
  for (let lag = 0; lag <= maxLag; ++lag) {
    let score = 0;
    for (let i = 0; i + lag < b.length && i < a.length; ++i) score += Math.sqrt(a[i] * b[i + lag]);
    if (score > bestScore) [best, bestScore] = [lag, score];
  }
  return best;
}

async function enterMeeting(page, features, { chooseDevices = false } = {}) {
  const main = page.embed('application/x-kstplugin', { windowed: false }).object;
  const disconnects = [];
  main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
  let devices;
  main.enumerateLocalDevices((list) => { devices = list; });
  await until(() => devices !== undefined, 'the device lists', 1200);
  if (chooseDevices) {
    // The page's speaker and microphone reach the library by their sound-server names.
    let local, failed;
    main.getUserMedia(['', 'Monitor of VirtualSource', 'VirtualSink', '', 'vsrc.monitor', 'vsink'],
      (s) => { local = s; }, (code) => { failed = code; });
    await until(() => local !== undefined || failed !== undefined, 'getUserMedia');
    assert.strictEqual(failed, undefined);
  }
  assert.strictEqual(main.enableMeetingFeatures(features), 0);
  return { main, disconnects };
}

async function placeCall(main) {
  const pc = main.newPeerConnection();
  const results = [];
  let stream;
  pc.onaddstream = (s) => { stream = s; };
  assert.strictEqual(pc.makeCallWithURI3('Alice', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
    (status) => results.push(['success', status]), (status) => results.push(['failure', status])), 0);
  await until(() => results.length > 0 && stream !== undefined, 'the call', 1200);
  assert.deepStrictEqual(results[0], ['success', 0]);
  return pc;
}

test('the voice library carries the call: heard back, RTP 121 both ways, receiver reports and the dump',
  { skip, timeout: 240000 }, async () => {
    const dir = fs.mkdtempSync(path.join(work, 'call-'));
    const microphone = path.join(dir, 'talker.raw');
    fs.writeFileSync(microphone, talkerSignal(90));
    const speaking = path.join(dir, 'speaking.raw');
    fs.writeFileSync(speaking, speakingSignal(60));
    const far = await startVoiceFarEnd(dir);
    const capture = path.join(dir, 'call.pcapng');
    const dumpcap = sound.client(['dumpcap', '-q', '-i', 'lo', '-f', 'udp', '-w', capture]);
    const speakerFile = path.join(dir, 'speaker.wav');
    const micFile = path.join(dir, 'microphone.wav');
    const record = (device, file) => sound.client(['parec', `--device=${device}`, '--format=s16le', `--rate=${RATE}`,
      '--channels=1', '--latency-msec=20', '--file-format=wav', file]);
    const page = new Page({ location: 'https://meet.kestrin.com/room/voice' });
    let speakerRec, micRec, talker, marks, heardAt, mutedAt, lossAt;
    const events = [];
    const endpoint = '6f1c0b7e-4d2a-4c55-9a1e-0c3b5e7d9f21';
    try {
      const { main, disconnects } = await enterMeeting(page, { ostrel_client_win: true }, { chooseDevices: true });
      // The endpoint's GUID names the meeting's diagnostic files, the state dump among them.
      main.setMeetingInfo('voice-meeting', endpoint);
      main.registerGracefulEventNotificationCallback((map) => events.push({ ...map, at: Date.now() / 1000 }));
      assert.strictEqual(main.setGracefulEventNotificationFilter({ SpeakingWhileMuted: true, ChoppyRxClientAudio: true }), 0);
      await sleep(1000);
      speakerRec = record('vsink.monitor', speakerFile);
      micRec = record('vsrc.monitor', micFile);
      talker = sound.client(['pacat', '--playback', '--device=vsrc', '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1', microphone]);
      await placeCall(main);

      // The handshake and the NAT exchange ran when audio comes back from the server; a loaded
      // machine takes longer. The span measured starts a second later, in both recordings at
      // one moment: an echo that began inside it would pull the delay found to its longest.
      await until(() => heardLately(speakerFile) > 1e-5, 'the talker heard back', 1200);
      await sleep(1000);
      heardAt = Date.now() / 1000;
      marks = [speakerFile, micFile].map((f) => Math.floor((fs.statSync(f).size - 44) / 2));
      await sleep(12000);
      // The library's downlink alarm: a clean link raises no "ChoppyRxClientAudio" (the
      // echoed talker's pauses are no loss). The span judged begins once the five-second loss
      // window has passed the call's first second: a loaded machine has held the echo's first
      // packets back for half a second there (26 frames concealed), a real dropout that the
      // alarm rightly reports.
      const choppy = (from) => events.filter((e) => e.ChoppyRxClientAudio && e.at >= from).length;
      const startup = choppy(0);
      assert.strictEqual(choppy(heardAt + 5), 0, 'ChoppyRxClientAudio on a clean link');
      // Every second frame the server sends back lost: far above the alarm's error level of
      // 20 %; the page hears of it once for the episode, though the alarm is judged every second.
      await far.setLoss('downlinkLossEvery', 2);
      const lossFrom = Date.now();
      lossAt = lossFrom / 1000;
      await until(() => choppy(lossAt) > 0, 'ChoppyRxClientAudio on the page', 1200);
      console.log(`ChoppyRxClientAudio ${((Date.now() - lossFrom) / 1000).toFixed(1)} s after the loss began` +
        (startup ? ` (${startup} at the call's start)` : ''));
      await sleep(3000);
      assert.strictEqual(choppy(lossAt), 1, 'one ChoppyRxClientAudio for the episode');
      // Loss ends: the five-second loss window drains and the alarm returns to normal, which
      // the page is not told of; it is not raised again.
      await far.setLoss('downlinkLossEvery', 0);
      await sleep(8000);
      assert.strictEqual(choppy(lossAt), 1, 'no ChoppyRxClientAudio after the loss ended');
      // The meeting mutes the microphone: the server takes nothing more from it, so the talker
      // no longer comes back as the far end (the library's echo control would take a talker
      // that hears itself for echo). The talker then speaks on without a pause.
      mutedAt = Date.now() / 1000;
      await far.setLoss('uplinkLossEvery', 1);
      assert.strictEqual(main.setRemoteMute(), 0);
      await sleep(1000);
      talker.kill('SIGINT');
      await exited(talker);
      talker = sound.client(['pacat', '--playback', '--device=vsrc', '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1', speaking]);
      await until(() => events.some((e) => e.SpeakingWhileMuted), 'SpeakingWhileMuted on the page', 1200);
      assert.strictEqual(main.clearRemoteMute(), 0);
      await far.setLoss('uplinkLossEvery', 0);

      // Audio logging on and off again: the library's state dump lands in the logs folder.
      assert.strictEqual(main.enableAudioDebug(), 0);
      await sleep(1500);
      assert.strictEqual(main.disableAudioDebug(), 0);
      await until(() => findFiles(process.env.XDG_DATA_HOME, 'ostrelStateDump.b64').length > 0, 'the state dump', 400);

      main.close();
      await until(() => disconnects.length > 0, 'the disconnect', 800);
      await until(() => far.sipp.exitCode !== null, 'sipp ending after the BYE', 800);
    } catch (e) {
      console.log(`sipp: ${far.logs.sipp}\nmessages:\n${far.messages()}\nserver: ${far.logs.server}`);
      throw e;
    } finally {
      page.close();
      for (const child of [talker, speakerRec, micRec, dumpcap]) {
        if (!child) continue;
        child.kill('SIGINT');
        await exited(child);
      }
      await far.stop();
      keep(capture);
      keep(speakerFile);
    }

    // Heard back: the talker's bursts on the speaker, with the delay through the library and
    // the server measured against the microphone's own recording.
    const speaker = readWav(speakerFile);
    const mic = readWav(micFile);
    const heard = measure(speaker.samples, marks[0], 5 * RATE, RATE, 1000, 50);
    const delay = bestLag(envelope(mic.samples.slice(marks[1], marks[1] + 4 * RATE), RATE),
      envelope(speaker.samples.slice(marks[0], marks[0] + 5 * RATE), RATE), 50) * 20;
    console.log(`speaker: strongest ${heard.peakHz} Hz, 1 kHz ${heard.margin.toFixed(1)} dB above the rest, ` +
      `level ${heard.level.toFixed(1)} dBFS, delay ${delay} ms`);
    assert.ok(Math.abs(heard.peakHz - 1000) <= 2 && heard.margin >= 20 && heard.level > -40, JSON.stringify(heard));
    assert.ok(delay > 0 && delay < 1000, `delay ${delay} ms`);

    // RTP of payload type 121 both ways; a receiver report of one block every 2 s.
    const rtp = tsharkFields(capture, far.port, 'rtp', ['udp.dstport', 'rtp.p_type']);
    const sent = rtp.filter(([dst, pt]) => Number(dst) === far.port && pt === '121').length;
    const received = rtp.filter(([dst, pt]) => Number(dst) !== far.port && pt === '121').length;
    assert.ok(sent > 100 && received > 100, `RTP 121 sent ${sent}, received ${received}`);
    const reports = tsharkFields(capture, far.port, 'rtcp.pt == 201', ['frame.time_epoch', 'rtcp.rc']);
    assert.ok(reports.length >= 5, `${reports.length} receiver reports`);
    assert.ok(reports.every(([, rc]) => rc === '1'));
    // Steady while the call runs undisturbed, from the talker heard back to the meeting's mute:
    // reports follow received RTP, which the library's start-up, the mute (the server sends
    // nothing back) and the state dump (it holds the library for a while) interrupt.
    const steady = reports.map(([t]) => Number(t)).filter((t) => t >= heardAt && t < mutedAt);
    const gaps = steady.slice(1).map((t, i) => t - steady[i]);
    // A report waits for the next received packet that the media thread hands on, which a
    // loaded machine delays (3.08 s once beside a CPU stress); a report left out would be 4 s.
    console.log(`report gaps while heard back: ${gaps.map((g) => g.toFixed(2))}`);
    const median = [...gaps].sort((a, b) => a - b)[Math.floor(gaps.length / 2)];
    assert.ok(gaps.length >= 3 && gaps.every((g) => g >= 1.9 && g < 3.9) && median < 2.3,
      `report gaps while heard back ${gaps.map((g) => g.toFixed(2))}`);
    assert.strictEqual(tsharkFields(capture, far.port, '_ws.malformed', ['frame.number']).length, 0);
    // The reports' cumulative loss on the clean link, and after the lossy episode.
    const cumulative = tsharkFields(capture, far.port, 'rtcp.pt == 201', ['frame.time_epoch', 'rtcp.ssrc.cum_nr'])
      .map(([t, n]) => [Number(t), Number(n)]);
    const before = cumulative.filter(([t]) => t < lossAt).pop();
    console.log(`reported lost: ${before ? before[1] : 0} before the loss, ${cumulative.length ? cumulative.at(-1)[1] : 0} at the end`);

    // The dump: Base64 of a zip that unzip accepts.
    const dumps = findFiles(process.env.XDG_DATA_HOME, 'ostrelStateDump.b64');
    assert.deepStrictEqual(dumps.map((f) => path.basename(f)), [`${endpoint}_ostrelStateDump.b64`]);
    assert.strictEqual(path.basename(path.dirname(dumps[0])), 'logs');
    const dump = dumps[0];
    keep(dump);
    const zip = path.join(dir, 'dump.zip');
    fs.writeFileSync(zip, Buffer.from(fs.readFileSync(dump, 'latin1'), 'base64'));
    const unzip = spawnSync('unzip', ['-t', zip], { encoding: 'utf8' });
    assert.strictEqual(unzip.status, 0, unzip.stdout + unzip.stderr);

    // Hang-up destroyed the library's client.
    assert.match(pluginLog(), /In function ostrel::ostrel_voe_stream_destroy/);
  });

test('answered without the library\'s codec, the call goes on with the built-in engine', { skip, timeout: 180000 },
  async () => {
    const dir = fs.mkdtempSync(path.join(work, 'fallback-'));
    const far = await startVoiceFarEnd(dir, { codec: false });
    const capture = path.join(dir, 'fallback.pcapng');
    const dumpcap = sound.client(['dumpcap', '-q', '-i', 'lo', '-f', 'udp', '-w', capture]);
    const page = new Page({ location: 'https://meet.kestrin.com/room/voice' });
    try {
      const { main, disconnects } = await enterMeeting(page, { ostrel_client_win: true });
      await placeCall(main);
      await until(() => /ostrel_error/.test(far.messages()), 'the engine error at the far end', 800);
      await sleep(4000);
      main.close();
      await until(() => disconnects.length > 0, 'the disconnect', 800);
    } finally {
      page.close();
      dumpcap.kill('SIGINT');
      await exited(dumpcap);
      await far.stop();
    }
    assert.match(far.messages(), /ostrel_error error_code= '2' error_msg='UnexpectedSdpResponse'/);
    const log = pluginLog();
    assert.match(log, /Unexpected SDP response: OVC-2 not present in SDP but Ostrel engine is in use\. Switching to webrtc audio engine\./);
    // Without a choice of the page the library's device follows the system's default devices.
    assert.match(log, /Using default communication devicefor playback/);
    assert.match(log, /Using default communication devicefor capture/);
    const pcmu = tsharkFields(capture, far.port, 'rtp.p_type == 0', ['udp.dstport']).filter(([d]) => Number(d) === far.port);
    assert.ok(pcmu.length > 50, `${pcmu.length} PCMU packets to the far end`);
  });
