'use strict';
// Every page method that posts a request to the SIP thread: a request the call manager has a
// handler for reaches the SIP thread and the method answers success; one it has none for is
// refused and the method answers its failure, so the page never takes a dropped request for
// a done one. The call manager's own table says which is which, so this stays true while
// handlers are added.
const test = require('node:test');
const assert = require('node:assert');
const { loadPlugin, Page } = require('..');
const { until } = require('./helpers');

loadPlugin(process.env.KST_NPKSTPLUGIN);
const hooks = require(process.env.KST_MAINAPI_HOOKS);

const MSG_SET_WEBRTC_TRACE_LEVEL = 19;

// A served request posted after the walked one: once it arrived, so had everything before it.
// Answers the action's result and the ids it posted.
async function postedBy(main, action) {
  assert.ok(hooks.serves(MSG_SET_WEBRTC_TRACE_LEVEL));
  const before = hooks.postedIds().length;
  const result = action();
  main.setLogLevel('3');
  await until(() => hooks.postedIds().slice(before).includes(MSG_SET_WEBRTC_TRACE_LEVEL));
  const ids = hooks.postedIds().slice(before);
  return { result, ids: ids.slice(0, ids.lastIndexOf(MSG_SET_WEBRTC_TRACE_LEVEL)) };
}

// Methods with a result: success 0, failure 4 (setupHuddleMode: true and false).
const answering = [
  ['enableMediaStreams', 39, (m) => m.enableMediaStreams(true, false, true, true)],
  ['enableMeetingFeatures', 38, (m) => m.enableMeetingFeatures({ hw_cc_render_windows: true })],
  ['setDebugOptions', 51, (m) => m.setDebugOptions({ bwe_probe: 5 })],
  ['registerRemoteEvent', 24, (m) => m.registerRemoteEvent('conference', 600, 'application', 'conference-info+xml')],
  ['subscribeRemoteEvent', 25, (m) => m.subscribeRemoteEvent('conference', 'focus')],
  ['unSubscribeRemoteEvent', 26, (m) => m.unSubscribeRemoteEvent('conference')],
  ['setPresentationRatio', 23, (m) => m.setPresentationRatio(0.25)],
  ['setGracefulEventNotification', 42, (m) => m.setGracefulEventNotification('audio_poor')],
  ['setGracefulEventNotificationFilter', 41, (m) => m.setGracefulEventNotificationFilter({ audio_poor: true })],
  ['setAudioOptions', 73, (m) => m.setAudioOptions(1)],
  ['setAudioConfigOptions', 74, (m) => m.setAudioConfigOptions({ dnm_mute: 0 })],
  ['setRemoteMute', 74, (m) => m.setRemoteMute()],
  ['enableAudioDebug', 74, (m) => m.enableAudioDebug()],
  ['enumerateScreenDevices', 86, (m) => m.enumerateScreenDevices(() => {})],
  ['enumerateApplications', 88, (m) => m.enumerateApplications(() => {})],
  ['setupHuddleMode', 95, (m) => m.setupHuddleMode(), true, false],
];

// Methods without a result: a script error names the method.
const throwing = [
  ['tokenRelease', 11, (m) => m.tokenRelease()],
  ['presentationStart', 27, (m) => m.presentationStart()],
  ['presentationStart2', 27, (m) => m.presentationStart2('Screen Share 1', 'screen\\1')],
  ['presentationStop', 28, (m) => m.presentationStop()],
  ['rdcRequest', 60, (m) => m.rdcRequest('peer-1')],
  ['rdcRelease', 61, (m) => m.rdcRelease('peer-1')],
  ['rdcGrantStatus', 62, (m) => m.rdcGrantStatus('peer-1', 'granted')],
  ['setPJLogLevel', 20, (m) => m.setPJLogLevel(5)],
  ['setFocusApp', 91, (m) => m.setFocusApp('app\\win\\17')],
  ['setDeviceState', 93, (m) => m.setDeviceState(1, true)],
  ['enableAudioEngine', 100, (m) => m.enableAudioEngine(true)],
];

test('each posting method succeeds only for a request the call manager serves', async (t) => {
  hooks.useRecordingCallManager(true);
  hooks.refuseUnserved(true);
  t.after(() => hooks.refuseUnserved(false));
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  const main = page.embed('application/x-kstplugin', { windowed: false }).object;
  main.enumerateLocalDevices(() => {});
  assert.ok(hooks.waitForCallManager());
  hooks.postResult(8, { status: 0, callId: 1 });  // the remote-event methods want a set-up call
  await until(() => main.registerRemoteEvent('x', 1, 'a', 'b') !== 4 || !hooks.serves(24));

  for (const [method, id, run, done = 0, refused = 4] of answering) {
    const served = hooks.serves(id);
    const { result, ids } = await postedBy(main, () => run(main));
    assert.strictEqual(result, served ? done : refused, `${method} answers for message ${id}`);
    assert.strictEqual(ids.includes(id), served, `${method} posts message ${id} only when served`);
  }

  for (const [method, id, run] of throwing) {
    const served = hooks.serves(id);
    const { ids } = await postedBy(main, () => {
      if (served) assert.doesNotThrow(() => run(main), method);
      else assert.throws(() => run(main), { message: `${method} is not available yet` });
    });
    assert.strictEqual(ids.includes(id), served, `${method} posts message ${id} only when served`);
  }

  // The token request answers through its failure function.
  const answers = [];
  const { ids } = await postedBy(main, () => main.tokenRequest(() => answers.push('granted'), (code) => answers.push(code)));
  if (hooks.serves(10)) {
    assert.ok(ids.includes(10));
  } else {
    await until(() => answers.length > 0);
    assert.deepStrictEqual(answers, [4]);
    assert.ok(!ids.includes(10));
  }

  // The speaker test answers only when its sound cannot play; a refused one answers 4.
  const speakerAnswers = [];
  const { ids: speakerIds } = await postedBy(main, () => main.checkSpeaker((code) => speakerAnswers.push(code)));
  assert.strictEqual(speakerIds.includes(75), hooks.serves(75));
  if (!hooks.serves(75)) {
    await until(() => speakerAnswers.length > 0);
    assert.deepStrictEqual(speakerAnswers, [4]);
  }

  // The local tracks: camera and microphone change the send direction, the speaker mutes.
  let stream;
  assert.strictEqual(main.getUserMedia(['Cam', 'Mic', 'Spk', '/dev/video0', 'm1', 's1'], (s) => { stream = s; },
    () => assert.fail('no failure')), 0);
  hooks.postResult(52, { Camera: 'Cam', CameraID: '/dev/video0', Microphone: 'Mic', MicrophoneID: 'm1',
    Speaker: 'Spk', SpeakerID: 's1' });
  hooks.postResult(1, { first: 1, cameraState: 1 });
  await until(() => stream !== undefined);
  for (const [track, id] of stream.tracks.map((x, i) => [x, [39, 39, 33][i]])) {
    const served = hooks.serves(id);
    const { ids: trackIds } = await postedBy(main, () => {
      if (served) track.enabled = false;
      else assert.throws(() => { track.enabled = false; }, { message: 'enabled is not available yet' });
    });
    assert.strictEqual(track.enabled, !served, `${track.kind} keeps its state when refused`);
    assert.strictEqual(trackIds.includes(id), served, `${track.kind} posts message ${id} only when served`);
  }
  // Every track sets the speaker's volume, whatever its kind.
  const spkServed = hooks.serves(81);
  const { ids: volumeIds } = await postedBy(main, () => {
    if (spkServed) stream.tracks[2].setSpkVol(40);
    else assert.throws(() => stream.tracks[2].setSpkVol(40), { message: 'setSpkVol is not available yet' });
  });
  assert.strictEqual(volumeIds.includes(81), spkServed);
  page.close();
});
