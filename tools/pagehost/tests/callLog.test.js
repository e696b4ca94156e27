'use strict';
// The plug-in's log of normal calls through kamailio to baresip: an audio call (no camera) and a
// call with the pattern camera. Neither holds a line that is written only when an operation of
// ours fails. Own network namespace (port 5060) and own sound server. With KST_CALL_LOG_KEEP
// naming a file, the decrypted log is written there.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadPlugin, Page } = require('..');
const { startMeetingPeers } = require('../call/peers');
const { startSoundServer, until } = require('../call/sound');
const { pluginLog } = require('./helpers');

const skip = process.env.KST_NETNS_SKIP;
let work, sound, hooks;

// Lines the plug-in writes only when one of its own operations failed. Information lines, and
// the statistics setters that by design fail for the media an audio call does not have, are
// not among them.
const FAILURE_LINES = [
  /EnableKeyNoiseSupp::Enable\(\) failed/,
  /EnableKeyNoiseSupp\(\) failed to set suppression mode/,
  /Failed to set keyboard noise suppression status/,
  /Failed to set typing status/,
  /Failed to disable high pass filter/,
  /Failed to set echo value/,
  /Failed to clear Delay Estimator/,
  /Failed to set Echo State Machine/,
  /Failed to set echo metrics/,
  /Failed to set agc\b/,
  /Failed to set ns status/,
  /Failed to set NS/,
  /GetRecordingDeviceName[^\n]*(invalid argument|failed)/i,
  /GetPlayoutDeviceName[^\n]*(invalid argument|failed)/i,
  /\binvalid argument\b/i,
  /Unable to Get Audio Stats for current devices/,
  /Not able to reset AudioErrorApiMap/,
  /Error while setting guid for the current selected (speaker|mic)/,
  /VP8 Decoder error/,
  /codec decode\(\) error/,
];

test.before(async () => {
  if (skip) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-call-log-'));
  process.env.XDG_DATA_HOME = path.join(work, 'data');
  sound = await startSoundServer(work);
  loadPlugin(process.env.KST_NPKSTPLUGIN);
  hooks = require(process.env.KST_MAINAPI_HOOKS);
});

test.after(async () => {
  if (skip) return;
  await sound.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

// One call from the page: getUserMedia with the first microphone and speaker (and `camera`
// when given), the call, its statistics for a few rounds, the hang-up.
async function normalCall({ video }) {
  if (video) hooks.addPatternCamera();
  const peers = await startMeetingPeers({ video });
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  try {
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, 'the device lists', 2400);
    const first = devices[0];
    const camera = video ? devices.find((d) => d.Camera === 'Pattern camera') : undefined;
    if (video) assert.ok(camera, 'the pattern camera is listed');
    let local;
    const failures = [];
    assert.strictEqual(main.getUserMedia([camera ? camera.Camera : '', first.Microphone, first.Speaker,
      camera ? camera.CameraID : '', first.MicrophoneID, first.SpeakerID], (s) => { local = s; },
    (code) => failures.push(code)), 0);
    await until(() => local !== undefined || failures.length > 0, 'the local stream', 2400);
    assert.deepStrictEqual(failures, []);
    const pc = main.newPeerConnection();
    pc.addStream(local);
    let remote;
    pc.onaddstream = (stream) => { remote = stream; };
    let status;
    assert.strictEqual(pc.makeCallWithURI3('Alice', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (v) => { status = v; }, (v) => { status = v; }), 0);
    await until(() => status !== undefined && remote !== undefined, 'the call and its remote stream', 2400);
    assert.strictEqual(status, 0);
    // The call runs until the page has had its audio figures (every 2 s) three times over.
    const callStart = Date.now();
    const figures = () => {
      try {
        return JSON.parse(main.bandwidthInfo());
      } catch {
        return {};
      }
    };
    await until(() => Date.now() - callStart >= 6000 && figures().AudioRecv > 0, 'the audio figures', 2400);
    main.close();
    await until(() => disconnects.length > 0, 'the disconnect', 2400);
    assert.deepStrictEqual(disconnects[0], [200, 'Normal Call Clearing']);
  } finally {
    page.close();
    await peers.stop();
  }
}

function failureLines(log) {
  return log.split('\n').filter((line) => FAILURE_LINES.some((re) => re.test(line)));
}

test('the log of a normal audio call and of a normal video call holds no failure line of ours', { skip },
  async () => {
    await normalCall({ video: false });
    await normalCall({ video: true });
    const log = pluginLog();
    if (process.env.KST_CALL_LOG_KEEP) fs.writeFileSync(process.env.KST_CALL_LOG_KEEP, log);
    assert.match(log, /Call started/, 'the calls are in the log');
    assert.deepStrictEqual(failureLines(log), []);
  });
