'use strict';
// Page scripts against the main object's device side: device lists from a real sound server
// paired into device-choice objects, getUserMedia's answers in order with a second process
// holding the meeting, the local stream and the requests its tracks make.
const test = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { stopAndRemove } = require('../call/processes');
const readline = require('node:readline');
const { loadPlugin, Page } = require('..');
const { startXvfb, until } = require('./helpers');

loadPlugin(process.env.KST_NPKSTPLUGIN);
const hooks = require(process.env.KST_MAINAPI_HOOKS);

const BUILT_IN = ['toString', 'getAttribute', 'setAttribute', 'value', 'valid'];
const SCREEN_SHARE_ID = '{7306149c-b8c7-4227-9946-6d6316edc64f}';
const MSG_SET_SPEAKER_MUTE = 33;
const MSG_CALL_MEDIA_DIRECTION = 39;
const MSG_SELECT_AUTOMATIC_MIC = 84;

function embedMain() {
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  return { page, main: page.embed('application/x-kstplugin', { windowed: false }).object };
}

// A private PulseAudio daemon with the null sink "vsink" (VirtualSink) and the devices of `lines`
// after it; PULSE_SERVER points at it.
async function startPulse(lines = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-pulse-'));
  fs.mkdirSync(path.join(dir, 'home'));
  fs.mkdirSync(path.join(dir, 'runtime'), { mode: 0o700 });
  const socket = path.join(dir, 'runtime', 'native');
  fs.writeFileSync(path.join(dir, 'custom.pa'), [
    'load-module module-null-sink sink_name=vsink sink_properties=device.description=VirtualSink',
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    ...lines, 'set-default-sink vsink', 'set-default-source vsink.monitor', ''].join('\n'));
  const env = { ...process.env, HOME: path.join(dir, 'home'), XDG_RUNTIME_DIR: path.join(dir, 'runtime') };
  delete env.LD_PRELOAD;
  const child = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
    '-F', path.join(dir, 'custom.pa'), '--log-target=stderr', '--log-level=0'], { env, stdio: 'ignore' });
  const server = `unix:${socket}`;
  const pactl = (...args) => spawnSync('pactl', args, { env: { ...env, PULSE_SERVER: server } }).status === 0;
  const ready = () => pactl('info');
  await until(ready, { tries: 200, stepMs: 50 });
  const previous = process.env.PULSE_SERVER;
  process.env.PULSE_SERVER = server;
  return {
    pactl,
    stop() {
      if (previous === undefined) delete process.env.PULSE_SERVER;
      else process.env.PULSE_SERVER = previous;
      return stopAndRemove([child], dir);
    },
  };
}

const AUTOMATIC = ['', 'Automatic Device', 'Automatic Device', '', '-1', '-1'];

// The page's local stream for `chosen`, from the call manager of this process.
async function openStream(main, chosen) {
  const streams = [];
  const failures = [];
  assert.strictEqual(main.getUserMedia(chosen, (s) => streams.push(s), (code) => failures.push(code)), 0);
  await until(() => streams.length + failures.length > 0);
  assert.deepStrictEqual(failures, []);
  return streams[0];
}

const choice = (item) => [item.Camera, item.CameraID, item.CameraVisibility, item.Microphone, item.MicrophoneID,
  item.MicrophoneVisibility, item.Speaker, item.SpeakerID, item.SpeakerVisibility];

test('device lists of the sound server reach the page paired by index, the screen capturer hidden', async (t) => {
  const pulse = await startPulse();
  t.after(() => pulse.stop());
  hooks.useRecordingCallManager(false);
  const { page, main } = embedMain();
  let items;
  main.enumerateLocalDevices((list) => { items = list; });
  await until(() => items !== undefined);
  // Microphones and speakers each start with the automatic entry; cameras with the screen
  // capturer. This machine has no camera, so the second object's camera keeps its initial values.
  assert.deepStrictEqual(items.map(choice), [
    ['Screen Share', SCREEN_SHARE_ID, false, 'Automatic Device', '-1', true, 'Automatic Device', '-1', true],
    ['', '', true, 'Monitor of VirtualSink', 'vsink.monitor', true, 'VirtualSink', 'vsink', true],
  ]);
  assert.deepStrictEqual(Object.keys(items[0]), [...BUILT_IN, 'Camera', 'CameraID', 'CameraVisibility', 'Speaker',
    'SpeakerID', 'SpeakerVisibility', 'Microphone', 'MicrophoneID', 'MicrophoneVisibility', 'DevType', 'DevAction']);
  assert.strictEqual(items[1].DevType, 0);
  items[1].Camera = 'changed';  // read-only: dropped
  assert.strictEqual(items[1].Camera, '');
  page.close();
});

test('getUserMedia opens the chosen sound devices and hands the page its local stream', async (t) => {
  const pulse = await startPulse();
  t.after(() => pulse.stop());
  hooks.useRecordingCallManager(false);
  const { page, main } = embedMain();
  let items;
  main.enumerateLocalDevices((list) => { items = list; });
  await until(() => items !== undefined);
  const streams = [];
  const failures = [];
  const chosen = ['', 'Monitor of VirtualSink', 'VirtualSink', '', 'vsink.monitor', 'vsink'];
  assert.strictEqual(main.getUserMedia(chosen, (s) => streams.push(s), (code) => failures.push(code)), 0);
  await until(() => streams.length + failures.length > 0);
  assert.deepStrictEqual(failures, []);
  assert.deepStrictEqual(streams[0].tracks.map((x) => [x.kind, x.label]),
    [['video', ''], ['audio', 'Monitor of VirtualSink'], ['audio_out', 'VirtualSink']]);
  // A microphone the lists do not hold: the page hears "Selected Audio Devices unavailable".
  const unknown = ['', 'Ghost', 'VirtualSink', '', 'ghost.monitor', 'vsink'];
  assert.strictEqual(main.getUserMedia(unknown, (s) => streams.push(s), (code) => failures.push(code)), 0);
  await until(() => failures.length > 0);
  assert.deepStrictEqual(failures, [1]);
  assert.strictEqual(streams.length, 1);
  page.close();
});

// A headset: a microphone and a speaker of one USB device, listed after the built-in ones. The
// null source takes no properties; a source remapped from the headset's monitor does.
const USB_HEADSET = 'device.bus=usb device.vendor.id=046d device.product.id=0a44 device.form_factor=headset';

test('both devices automatic: the USB headset listed after the built-in devices is opened', async (t) => {
  const pulse = await startPulse([
    `load-module module-null-sink sink_name=hsspk sink_properties='device.description=Headset ${USB_HEADSET}'`,
    'load-module module-remap-source source_name=hsmic master=hsspk.monitor '
      + `source_properties='device.description=HeadsetMic ${USB_HEADSET}'`,
  ]);
  t.after(() => pulse.stop());
  hooks.useRecordingCallManager(false);
  const { page, main } = embedMain();
  t.after(() => page.close());
  let items;
  main.enumerateLocalDevices((list) => { items = list; });
  await until(() => items !== undefined);
  const stream = await openStream(main, AUTOMATIC);
  assert.deepStrictEqual(stream.tracks.map((x) => [x.kind, x.label]),
    [['video', ''], ['audio', 'HeadsetMic'], ['audio_out', 'Headset']]);
});

test('a speaker loaded mid-meeting reaches the page as an arrival and joins the lists', async (t) => {
  const pulse = await startPulse();
  t.after(() => pulse.stop());
  hooks.useRecordingCallManager(false);
  const { page, main } = embedMain();
  t.after(() => page.close());
  let items;
  main.enumerateLocalDevices((list) => { items = list; });
  await until(() => items !== undefined);
  await openStream(main, ['', 'Monitor of VirtualSink', 'VirtualSink', '', 'vsink.monitor', 'vsink']);
  const changes = [];
  main.localDevicesChange((list) => changes.push(list));

  assert.ok(pulse.pactl('load-module', 'module-null-sink', 'sink_name=newspk', 'sink_properties=device.description=NewSpeaker'));
  await until(() => changes.length > 0);
  assert.deepStrictEqual(changes[0].map((x) => [x.DevType, x.DevAction, x.Speaker, x.SpeakerID]),
    [[2, 1, 'NewSpeaker', 'newspk']]);
  // The lists were refreshed: the new speaker can be chosen.
  const stream = await openStream(main, ['', 'Monitor of VirtualSink', 'NewSpeaker', '', 'vsink.monitor', 'newspk']);
  assert.deepStrictEqual(stream.tracks.map((x) => x.label), ['', 'Monitor of VirtualSink', 'NewSpeaker']);
});

// A fixture client on the test's display, its standard output kept as lines.
function startClient(command, args) {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  child.lines = lines;
  child.saw = (prefix) => lines.some((line) => line.startsWith(prefix));
  return child;
}

// The width and height of a thumbnail's PNG, and its first pixel as [r, g, b, a] (the first
// pixel of the first row is stored unchanged by every PNG filter).
function png(uri) {
  const prefix = 'data:image/png;base64,';
  assert.ok(uri.startsWith(prefix), uri.slice(0, 40));
  const bytes = Buffer.from(uri.slice(prefix.length), 'base64');
  const idat = [];
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    if (bytes.toString('latin1', at + 4, at + 8) === 'IDAT') idat.push(bytes.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = require('node:zlib').inflateSync(Buffer.concat(idat));
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), first: [...raw.subarray(1, 5)] };
}

test('with a call manager application sharing is supported and the page lists the fixture clients',
  { skip: !startXvfb.available() || !process.env.KST_X11_TARGET }, async (t) => {
    const xvfb = await startXvfb();
    const target = startClient(process.env.KST_X11_TARGET,
      ['--class', 'KstTarget', '--title', 'target-one', '--colour', '3366CC', '--at', '100,50,200,150']);
    const xterm = startClient('xterm', ['-T', 'fixture-xterm', '-geometry', '40x10+300+200']);
    hooks.useRecordingCallManager(false);
    const { page, main } = embedMain();
    try {
      await until(() => target.saw('ready'));
      target.stdin.write('icon 16 16 00FF00\n');
      await until(() => target.lines.includes('done'));
      assert.strictEqual(main.isAppSharingSupported2(), false);  // no call manager yet
      main.enumerateLocalDevices(() => {});
      await until(() => main.isAppSharingSupported2());

      // Both clients listed once their windows are up.
      let applications = [];
      const listed = (pid) => applications.find((a) => a.id === `${SCREEN_SHARE_ID}\\0\\${pid}`);
      await until(() => {
        main.enumerateApplications((list) => { applications = list; }, 32, 32);
        return listed(target.pid) && listed(xterm.pid);
      }, { tries: 200, stepMs: 100 });
      const own = listed(target.pid);
      assert.strictEqual(own.name, 'Screen Share 1');
      assert.strictEqual(own.application, fs.realpathSync(process.env.KST_X11_TARGET));
      assert.strictEqual(own.integritylevel, 'medium');
      assert.deepStrictEqual(own.windows.map((w) => [w.title, w.monitor, w.slideShow]), [['target-one', 0, false]]);
      // The icon the target set, scaled to the wanted size (box scaling may lose up to 3 a channel).
      const icon = png(own.thumbnail);
      assert.deepStrictEqual([icon.width, icon.height], [32, 32]);
      [0, 255, 0, 255].forEach((v, i) => assert.ok(Math.abs(icon.first[i] - v) <= 3, `${icon.first}`));
      const terminal = listed(xterm.pid);
      assert.strictEqual(terminal.application, fs.realpathSync(spawnSync('sh', ['-c', 'command -v xterm']).stdout.toString().trim()));
      assert.deepStrictEqual(terminal.windows.map((w) => w.title), ['fixture-xterm']);
      assert.strictEqual(png(terminal.thumbnail).width, 32);

      // The one screen of the display, its thumbnail in the screen's shape.
      let screens;
      main.enumerateScreenDevices((list) => { screens = list; }, 320, 180);
      await until(() => screens !== undefined);
      assert.deepStrictEqual(screens.map((s) => [s.name, s.id]), [['Screen Share 1', `${SCREEN_SHARE_ID}\\0`]]);
      const shot = png(screens[0].thumbnail);
      assert.deepStrictEqual([shot.width, shot.height], [240, 180]);
    } finally {
      page.close();
      await stopAndRemove([target, xterm]);
      await xvfb.stop();
    }
  });

test('the pairing and visibility rules over posted lists', async () => {
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  let items;
  main.enumerateLocalDevices((list) => { items = list; });
  assert.ok(hooks.waitForCallManager());
  const entry = (name, id) => ({ name, id, value: 0, source: '' });
  hooks.postResult(3, {
    microphones: [entry('Mic', 'm1')],
    speakers: [entry('Spk A', 's1'), entry('Spk B', 's2'), entry('Spk C', 's3')],
    cameras: [entry('Screen Share', '/dev/video3'), entry('Screen Share 2', `${SCREEN_SHARE_ID}\\1`)],
  });
  await until(() => items !== undefined);
  assert.deepStrictEqual(items.map(choice), [
    ['Screen Share', '/dev/video3', true, 'Mic', 'm1', true, 'Spk A', 's1', true],
    ['Screen Share 2', `${SCREEN_SHARE_ID}\\1`, false, '', '', true, 'Spk B', 's2', true],
    ['', '', true, '', '', true, 'Spk C', 's3', true],
  ]);
  items = undefined;
  hooks.postResult(3, { microphones: [], speakers: [], cameras: [] });
  await until(() => items !== undefined);
  assert.deepStrictEqual(items, []);
  page.close();
});

function startMeetingHolder() {
  const child = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'meetingHolder.js')],
    { env: process.env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { child, lines, exited };
}

test('getUserMedia answers 33, then 4, then 7, then 0, and its tracks ask the call manager', async (t) => {
  hooks.useRecordingCallManager(true);
  const holder = startMeetingHolder();
  t.after(() => holder.child.kill());
  await until(() => holder.lines.includes('answer 4'), { tries: 800 });

  const { page, main } = embedMain();
  const failures = [];
  let stream;
  const success = (s) => { stream = s; };
  const failure = (code) => failures.push(code);
  const six = ['Cam', 'Mic', 'Spk', '/dev/video0', 'm1', 's1'];
  assert.strictEqual(main.getUserMedia(six, success, failure), 33);

  holder.child.stdin.write('close\n');
  await until(() => holder.lines.includes('closed'));
  assert.strictEqual(main.getUserMedia(six, success, failure), 4);
  main.enumerateLocalDevices(() => {});
  assert.ok(hooks.waitForCallManager());
  assert.strictEqual(main.getUserMedia(six.slice(0, 5), success, failure), 7);
  assert.strictEqual(main.getUserMedia(six, success, failure), 0);
  await until(() => failures.length === 3);
  assert.deepStrictEqual(failures, [33, 4, 7]);
  await until(() => hooks.postedIds().includes(MSG_SELECT_AUTOMATIC_MIC));

  // The call manager reports the devices it opened, then the stream; the camera failed.
  hooks.postResult(52, { Camera: 'Cam', CameraID: '/dev/video0', Microphone: 'Headset Mic', MicrophoneID: 'm1',
    Speaker: 'Headset', SpeakerID: 's1' });
  hooks.postResult(1, { first: 1, cameraState: 1 });
  await until(() => stream !== undefined);
  assert.deepStrictEqual(Object.keys(stream), [...BUILT_IN, 'tracks', 'label', 'readyState', 'onended']);
  assert.strictEqual(stream.label, 'localMediaStream');
  const tracks = stream.tracks;
  assert.deepStrictEqual(tracks.map((x) => [x.kind, x.label, x.enabled, x.available]), [
    ['video', 'Cam', true, false], ['audio', 'Headset Mic', true, true], ['audio_out', 'Headset', true, true]]);
  assert.deepStrictEqual(Object.keys(tracks[0]), [...BUILT_IN, 'kind', 'label', 'enabled', 'height', 'width', 'vol',
    'available', 'startVolumeMonitor', 'stopVolumeMonitor', 'setSpkVol']);

  // Each track switched off: video and microphone change the send direction, the speaker mutes.
  const before = hooks.postedIds().length;
  for (const track of tracks) track.enabled = false;
  await until(() => hooks.postedIds().length >= before + 3);
  assert.deepStrictEqual(hooks.postedIds().slice(before),
    [MSG_CALL_MEDIA_DIRECTION, MSG_CALL_MEDIA_DIRECTION, MSG_SET_SPEAKER_MUTE]);
  assert.deepStrictEqual(tracks.map((x) => x.enabled), [false, false, false]);
  tracks[0].width = 640;  // read-only: dropped
  assert.strictEqual(tracks[0].width, 0);

  holder.child.stdin.end();
  await holder.exited;
  page.close();
});
