'use strict';
// A started main object's page closes without waiting for its threads, cycle after cycle:
// the SIP stack's own teardown and the hang-up finish behind the closed page. The one place
// a clock is read: 200 ms is the figure the page is promised, far above a close that waits
// for nothing and far below the teardown it used to wait for (seconds). After many cycles
// the plug-in holds none of the closed pages' functions.
const test = require('node:test');
const assert = require('node:assert');
const { loadPlugin, Page } = require('..');
const native = require(process.env.KST_PAGEHOST_ADDON);
const { until } = require('./helpers');

loadPlugin(process.env.KST_NPKSTPLUGIN);
const hooks = require(process.env.KST_MAINAPI_HOOKS);

const CYCLES = 100;
const LIMIT_MS = 200;

test('a started page closes within 200 ms, 100 times over', async (t) => {
  hooks.useRecordingCallManager(false);
  const closes = [];
  for (let i = 0; i < CYCLES; ++i) {
    const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, { tries: 2400 });
    const start = process.hrtime.bigint();
    page.close();
    closes.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  hooks.waitForEndsBehind();
  const slowest = Math.max(...closes);
  const median = [...closes].sort((a, b) => a - b)[Math.floor(CYCLES / 2)];
  t.diagnostic(`close: median ${median.toFixed(1)} ms, slowest ${slowest.toFixed(1)} ms`);
  assert.ok(slowest < LIMIT_MS, `slowest close ${slowest.toFixed(1)} ms of ${CYCLES}`);
});

// Page functions the closed pages' objects still had in hand on their own threads (a result
// on its way to the page) are released all the same.
test('300 closed pages leave no page function held', async () => {
  hooks.useRecordingCallManager(false);
  const before = native.livePageValues();
  for (let i = 0; i < 300; ++i) {
    const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    const listed = new Promise((resolve) => main.enumerateLocalDevices(resolve));
    main.registerWarningCallback(() => {});
    main.getAddrInfo('localhost', () => {});
    main.newPeerConnection();
    // Closed the moment the list arrives, while the object's other results are on their way.
    await listed;
    page.close();
  }
  hooks.waitForEndsBehind();
  // Releases owed by objects that ended behind the last page are paid when the plug-in is next entered.
  new Page({ location: 'https://meet.kestrin.com/room/42' }).embed('application/x-kstplugin', { windowed: false }).remove();
  hooks.waitForEndsBehind();
  assert.strictEqual(native.livePageValues(), before);
});
