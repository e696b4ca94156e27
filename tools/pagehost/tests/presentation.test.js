'use strict';
// Page scripts against the presentation and token methods of the main object.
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

test('a token request before the SIP thread runs is denied with 4 on a later turn', async () => {
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  const answers = [];
  main.tokenRequest(() => answers.push('granted'), (code) => answers.push(code));
  assert.deepStrictEqual(answers, [], 'never within the calling turn');
  await until(() => answers.length > 0);
  assert.deepStrictEqual(answers, [4]);
  assert.strictEqual(main.setPresentationRatio(0.25), 4);
  page.close();
});

test('with the call manager the token request and the presentation ratio reach the SIP thread', async () => {
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  main.enumerateLocalDevices(() => {});
  assert.ok(hooks.waitForCallManager());
  main.tokenRequest(() => {}, () => assert.fail('not denied'));
  assert.strictEqual(main.setPresentationRatio(0.25), 0);
  main.presentationStart();
  await until(() => hooks.postedIds().includes(27));
  assert.deepStrictEqual(hooks.postedIds().filter((id) => [10, 23, 27].includes(id)), [10, 23, 27]);
  assert.throws(() => main.setFocusApp('screen\\0\\app'), { message: 'bad cast' });
  assert.throws(() => main.presentationStart2('Screen Share 1'), { message: 'Error: Argument 2is not optional.' });
  page.close();
});
