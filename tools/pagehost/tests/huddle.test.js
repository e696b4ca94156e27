'use strict';
// Page scripts against huddle mode: a fake speakerphone in the plug-in, driven through the
// real call manager's device messages.
const test = require('node:test');
const assert = require('node:assert');
const { loadPlugin, Page } = require('..');
const { until } = require('./helpers');

loadPlugin(process.env.KST_NPKSTPLUGIN);
const hooks = require(process.env.KST_MAINAPI_HOOKS);

const PATH = '/dev/hidraw-speakerphone';
// Report 3 in: Hook Switch, Phone Mute, 0x97 (bits 0-2); report 0x19 out: LED Off-Hook, Mute.
const SPEAKERPHONE = [
  0x05, 0x0b, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x03, 0x15, 0x00, 0x25, 0x01, 0x09, 0x20, 0x09, 0x2f, 0x09, 0x97,
  0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05, 0x81, 0x01, 0x85, 0x19, 0x05, 0x08, 0x09, 0x17, 0x09, 0x09,
  0x95, 0x02, 0x91, 0x02, 0x95, 0x06, 0x91, 0x01, 0xc0,
];
const API_MSG_AUDIO_MUTE = 31;
const PHONE_MUTE = 0x2f;
const OFF_HOOK = 0x17;

test('huddle mode lights the speakerphone and brings its mute button to the page', async () => {
  hooks.useRecordingCallManager(true);
  hooks.forwardToCallManager([74, 93, 94, 95, 96]);
  hooks.useFakeHid(true);
  hooks.addFakeHid({ path: PATH, productId: 0x0a55, usagePage: 0x0b, usage: 1, descriptor: SPEAKERPHONE });
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  const main = page.embed('application/x-kstplugin', { windowed: false }).object;
  const states = [];
  const acks = [];
  main.registerDeviceStateChangeCallback((usage, on) => states.push([usage, on]));
  main.registerDeviceStateChangeAckCallback((usage, parameter, ok) => acks.push([usage, parameter, ok]));
  const lastLeds = () => hooks.hidWritten(PATH).at(-1);
  let closed = false;
  try {
    main.enumerateLocalDevices(() => {});
    assert.ok(hooks.waitForCallManager());
    assert.strictEqual(main.setupHuddleMode(), true);
    // Initialised: the device's indicators cleared, Mute blinked, Off-Hook on.
    await until(() => hooks.hidWritten(PATH).length === 5);
    assert.deepStrictEqual(lastLeds(), [0x19, 0x01]);

    main.setDeviceState(OFF_HOOK, true);
    await until(() => acks.length === 1);
    assert.deepStrictEqual(acks[0], [OFF_HOOK, true, true]);
    main.setDeviceState(0x18, true); // not a device operation of this controller
    await until(() => acks.length === 2);
    assert.deepStrictEqual(acks[1], [0x18, true, false]);

    // The meeting mutes: the device's Mute lights and the page learns the result.
    assert.ok(hooks.postResult(API_MSG_AUDIO_MUTE, true));
    await until(() => acks.length === 3);
    assert.deepStrictEqual(acks[2], [PHONE_MUTE, true, true]);
    assert.deepStrictEqual(lastLeds(), [0x19, 0x03]);

    // The mute button pressed and released: unmuted on the device, one event for the page.
    assert.ok(hooks.queueHidInput(PATH, [0x03, 0x02]));
    assert.ok(hooks.queueHidInput(PATH, [0x03, 0x00]));
    assert.deepStrictEqual(lastLeds(), [0x19, 0x01]);
    main.setDeviceState(PHONE_MUTE, true); // a later round trip: the event came before its ack
    await until(() => acks.length === 4);
    assert.deepStrictEqual(states, [[PHONE_MUTE, false]]);
    assert.deepStrictEqual(lastLeds(), [0x19, 0x03]);

    page.close();
    closed = true;
    // The call manager puts them out as it ends, behind the closed page.
    hooks.waitForEndsBehind();
    assert.deepStrictEqual(lastLeds(), [0x19, 0x00], 'closing the meeting puts the indicators out');
  } finally {
    if (!closed) page.close();
    hooks.waitForEndsBehind();
    hooks.forwardToCallManager([]);
    hooks.useFakeHid(false);
  }
});
