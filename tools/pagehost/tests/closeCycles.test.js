'use strict';
// A started main object's page closes without waiting for its threads, cycle after cycle:
// the SIP stack's own teardown and the hang-up finish behind the closed page. The one place
// a clock is read: 200 ms is the figure the page is promised, far above a close that waits
// for nothing and far below the teardown it used to wait for (seconds).
const test = require('node:test');
const assert = require('node:assert');
const { loadPlugin, Page } = require('..');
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
