'use strict';
// Page scripts against the meeting-feature and audio-setting methods of the main object.
const test = require('node:test');
const assert = require('node:assert');
const { loadPlugin, Page } = require('..');
const { until } = require('./helpers');

loadPlugin(process.env.KST_NPKSTPLUGIN);
const hooks = require(process.env.KST_MAINAPI_HOOKS);

function embedMain() {
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  return { page, main: page.embed('application/x-kstplugin', { windowed: false }).object };
}

test('audio settings need the call manager; meeting features wait for it', async () => {
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  assert.strictEqual(main.setRemoteMute(), 4);
  assert.strictEqual(main.setupHuddleMode(), false);
  assert.strictEqual(main.speakerVol(), -1);
  assert.strictEqual(main.enableMeetingFeatures({ hw_cc_render_windows: true, join_flow_3_widget: false }), 0);

  main.enumerateLocalDevices(() => {});
  assert.ok(hooks.waitForCallManager());
  assert.strictEqual(main.setRemoteMute(), 0);
  assert.strictEqual(main.setAudioConfigOptions({ aec: 1, ns: '2' }), 0);
  assert.throws(() => main.setAudioConfigOptions({ aec: 'loud' }), /aec/);
  assert.strictEqual(main.enableMeetingFeatures({ aec_psycho_nlp: true }), 0);
  await until(() => hooks.postedIds().includes(38));
  assert.deepStrictEqual(hooks.postedIds().filter((id) => [38, 74].includes(id)), [74, 74, 38]);
  page.close();
});

test('a settings object with more keys than any caller uses is refused whole, before a key is read', () => {
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  const many = {};
  for (let i = 0; i < 200000; ++i) many[`feature_${i}`] = true;
  let read = 0;
  Object.defineProperty(many, 'watched', { enumerable: true, get: () => { ++read; return true; } });
  // The count alone refuses it: the plug-in reads none of the names.
  const native = require(process.env.KST_PAGEHOST_ADDON);
  const namesBefore = native.identifierNamesRead();
  assert.throws(() => main.enableMeetingFeatures(many), /Too many members: 200001/);
  assert.strictEqual(read, 0);
  assert.ok(native.identifierNamesRead() - namesBefore < 100, `${native.identifierNamesRead() - namesBefore} names read`);
  assert.strictEqual(main.enableMeetingFeatures({ aec_psycho_nlp: true }), 0);
  page.close();
});
