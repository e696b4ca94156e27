'use strict';
// Page scripts against the call-setting and utility methods of the main object.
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

test('the custom configuration is taken before the SIP thread starts and refused after', async () => {
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  assert.strictEqual(main.setCustomConfigXML('<config><videoMaxFps>15</videoMaxFps></config>'), 0);
  main.enumerateLocalDevices(() => {});
  assert.strictEqual(main.setCustomConfigXML('<config/>'), 37);
  assert.ok(hooks.waitForCallManager());
  assert.strictEqual(main.registerRemoteEvent('conference', 600, 'application', 'xml'), 4, 'no call set up yet');
  hooks.postResult(8, { status: 0, callId: 1 });
  await until(() => main.registerRemoteEvent('conference', 600, 'application', 'xml') === 0);
  await until(() => hooks.postedIds().includes(24));
  assert.strictEqual(main.echo(''), '');
  assert.strictEqual(main.getInstallType(), 'user');
  assert.strictEqual(main.getPackageType(), '');
  assert.strictEqual(main.isXPVersionSupported(), 0);
  page.close();
});
