'use strict';
// Page scripts against the main object: its members, the one-meeting lock across processes,
// results reaching page callbacks, and shutdown.
const test = require('node:test');
const assert = require('node:assert');
const { loadPlugin, Page } = require('..');
const { until } = require('./helpers');

loadPlugin(process.env.KST_NPKSTPLUGIN);

const BUILT_IN = ['toString', 'getAttribute', 'setAttribute', 'value', 'valid'];
const MAIN_OBJECT_METHODS = [
  'enumerateLocalDevices', 'enumerateScreenDevices', 'enumerateApplications', 'isAppSharingSupported',
  'isAppSharingSupported2', 'getUserMedia', 'newPeerConnection', 'getVersion', 'getErrorString', 'close', 'echo',
  'jsLog', 'setAudioOptions', 'updatePlugin', 'setRemoteMute', 'clearRemoteMute', 'enableAudioDebug',
  'disableAudioDebug', 'setDebugOptions', 'setAudioConfigOptions', 'localDevicesChange', 'setUiInfo', 'tokenRequest',
  'tokenRelease', 'registerTokenIndicationCallback', 'registerContentIndicationCallback',
  'getScreenCapturerDeviceName', 'getScreenCapturerDeviceID', 'getBinaryVersion', 'setMicEnhancementCallback',
  'checkSpeaker', 'crashPlugin', 'isXPVersionSupported', 'speakerVol', 'microphoneVol', 'speakerMuteStatus',
  'microphoneMuteStatus', 'setFaultyDeviceCallback', 'setLogLevel', 'setPJLogLevel',
  'invokeBrowserFullScreenShortcut', 'registerWarningCallback', 'setPresentationRatio', 'detectProxy',
  'registerRemoteEvent', 'setRemoteEventNotifyCallback', 'subscribeRemoteEvent', 'unSubscribeRemoteEvent',
  'presentationStart', 'presentationStart2', 'presentationStop', 'bandwidthInfo', 'registerVADNotifyCallback',
  'registerAudioDeviceWarningCallback', 'setMaxBandwidth', 'setMeetingInfo', 'setDelayBandwidth',
  'registerDisconnectCallback', 'setSingleStream', 'getPackageType', 'registerAudioMuteCallback',
  'registerVideoMuteCallback', 'enableVP8', 'registerScreenDevicesChangedCallback', 'registerNoRtpMediaCallback',
  'enableTCPPresentation', 'enableMeetingFeatures', 'setFocusApp', 'startPresentationSession',
  'stopPresentationSession', 'enableMediaStreams', 'registerGracefulEventNotificationCallback',
  'deregisterGracefulEventNotificationCallback', 'setGracefulEventNotificationFilter',
  'setGracefulEventNotification', 'getInstallType', 'setCustomConfigXML', 'checkCapability', 'getAddrInfo',
  'rdcRequest', 'rdcRelease', 'rdcGrantStatus', 'rdcPause', 'rdcResume', 'registerRdcRequestCallback',
  'registerRdcReleaseCallback', 'registerRdcGrantStatusCallback', 'registerRdcIndicationCallback', 'setupHuddleMode',
  'setDeviceState', 'registerDeviceStateChangeAckCallback', 'registerDeviceStateChangeCallback',
  'registerAudioMicAnimationCallback', 'deregisterAudioMicAnimationCallback', 'registerMarrowEventsCallback',
  'enableAudioEngine', 'registerCaptureDeviceStatusCallback', 'mixStreams', 'SeparateStreams', 'getDotNetVersions',
  'registerAudioApiErrEventCallback', 'getUserPrivilege', 'getUACSettingForSystem',
];

function embedMain() {
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  const element = page.embed('application/x-kstplugin', { windowed: false });
  return { page, element, main: element.object };
}

test('the main object registers its 103 methods in order after the built-in members', () => {
  const { page, main } = embedMain();
  assert.strictEqual(MAIN_OBJECT_METHODS.length, 103);
  assert.deepStrictEqual(Object.keys(main), [...BUILT_IN, ...MAIN_OBJECT_METHODS]);
  for (const name of MAIN_OBJECT_METHODS) assert.strictEqual(typeof main[name], 'function', name);
  page.close();
});

// Results the call manager posts, each to the page function its register method stored:
// [register method, result id, payload, arguments the page receives].
const RESULT_ROWS = [
  ['registerTokenIndicationCallback', 7, { flag: true, text: 'presenter' }, [true, 'presenter']],
  ['setMicEnhancementCallback', 10, 3, [3]],
  ['setFaultyDeviceCallback', 12, undefined, [26]],
  ['setFaultyDeviceCallback', 13, undefined, [25]],
  ['registerWarningCallback', 17, 9, [9]],
  ['setRemoteEventNotifyCallback', 25, ['conference', '<body/>'], ['conference', '<body/>']],
  ['registerVADNotifyCallback', 27, 1, [1]],
  ['registerAudioDeviceWarningCallback', 28, undefined, [true]],
  ['registerDisconnectCallback', 29, { callId: 4, statusCode: 408, reason: 'timeout' }, [408, 'timeout']],
  ['registerContentIndicationCallback', 30, { flag: false, text: 'stopped' }, [false, 'stopped']],
  ['registerAudioMuteCallback', 31, true, [true]],
  ['registerVideoMuteCallback', 32, false, [false]],
  ['registerScreenDevicesChangedCallback', 34, { layoutChanged: true, endSharing: false }, [true, false]],
  ['registerNoRtpMediaCallback', 36, [1, true], [1, true]],
  ['registerGracefulEventNotificationCallback', 38, { LocalEchoProbable: true }, [{ LocalEchoProbable: true }]],
  ['registerRdcRequestCallback', 43, ['peer-a', ''], ['peer-a']],
  ['registerRdcReleaseCallback', 44, ['peer-b', ''], ['peer-b']],
  ['registerRdcGrantStatusCallback', 45, ['peer-c', 'granted'], ['peer-c', 'granted']],
  ['registerRdcIndicationCallback', 46, ['0000', 'peer-d'], ['0000', 'peer-d']],
  ['registerDeviceStateChangeCallback', 48, [513, true], [513, true]],
  ['registerDeviceStateChangeAckCallback', 49, { value: 7, first: true, second: false }, [7, true, false]],
  ['registerAudioMicAnimationCallback', 50, 12, [12]],
  ['registerMarrowEventsCallback', 51, 2, ['Signaling Transport Disconnected']],
  ['registerCaptureDeviceStatusCallback', 53, 5, [5]],
  ['registerAudioApiErrEventCallback', 54, ['waveInOpen', 'MMSYSERR_ALLOCATED'], ['waveInOpen', 'MMSYSERR_ALLOCATED']],
];

const hooks = require(process.env.KST_MAINAPI_HOOKS);

test('every result reaches its page callback on the page thread, never within the posting turn', async () => {
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  main.enumerateLocalDevices(() => {});
  assert.ok(hooks.waitForCallManager());
  const received = new Map();
  for (const [method] of RESULT_ROWS) {
    if (!received.has(method)) received.set(method, []);
    main[method]((...args) => received.get(method).push(args));
  }
  for (const [, id, payload] of RESULT_ROWS) assert.ok(hooks.postResult(id, payload), `post ${id}`);
  assert.ok([...received.values()].every((calls) => calls.length === 0), 'nothing before the page turn ends');

  const expected = new Map();
  for (const [method, , , args] of RESULT_ROWS) expected.set(method, [...(expected.get(method) || []), args]);
  // The RTP state row also reports the client-core event for it.
  expected.set('registerMarrowEventsCallback', [['Video RTP Recovered'], ...expected.get('registerMarrowEventsCallback')]);
  await until(() => [...expected].every(([method, calls]) => received.get(method).length >= calls.length));
  for (const [method, calls] of expected) assert.deepStrictEqual(received.get(method), calls, method);
  page.close();
});

test('getAddrInfo resolves on the queue thread and hands the page the IPv4 addresses', async () => {
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  main.getAddrInfo('localhost', () => assert.fail('no call manager yet: nothing is stored'));
  main.enumerateLocalDevices(() => {});
  assert.ok(hooks.waitForCallManager());
  let addresses;
  main.getAddrInfo('localhost', (list) => { addresses = list; });
  await until(() => addresses !== undefined);
  assert.ok(addresses.includes('127.0.0.1'), JSON.stringify(addresses));
  page.close();
});

// The page goes while the SIP thread still winds down: closing it does not wait for that,
// and nothing of the gone object reaches the page, neither a result the call manager posts
// meanwhile nor an address resolved for it.
test('a closed page is not held by the SIP thread and no page function of its object is called again', async () => {
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  main.enumerateLocalDevices(() => {});
  assert.ok(hooks.waitForCallManager());
  const called = [];
  main.registerWarningCallback((code) => called.push(['warning', code]));
  main.registerDisconnectCallback((status, reason) => called.push(['disconnect', status, reason]));
  assert.ok(hooks.holdExit(29, { callId: 1, statusCode: 487, reason: 'Request Terminated' }));
  main.getAddrInfo('localhost', (list) => called.push(['addresses', list]));
  page.close();
  // Had the close waited for the SIP thread, the exit would still be held here.
  hooks.releaseExit();
  hooks.waitForEndsBehind();
  await new Promise((resolve) => setImmediate(resolve));
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepStrictEqual(called, []);
});

// A page that asks for a peer connection again and again gets the one it has, so closing the page
// ends one peer connection however many times it asked.
test('repeated newPeerConnection calls make one peer connection and the close ends it', () => {
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  main.enumerateLocalDevices(() => {});
  assert.ok(hooks.waitForCallManager());
  const before = hooks.livePeerConnections();
  try {
    for (let i = 0; i < 200; ++i) assert.strictEqual(main.newPeerConnection().localStreams.length, 0);
    assert.strictEqual(hooks.livePeerConnections() - before, 1);
  } finally {
    page.close();
  }
  hooks.waitForEndsBehind();
  assert.strictEqual(hooks.livePeerConnections(), before);
});
