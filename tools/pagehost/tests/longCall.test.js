'use strict';
// A 10-minute video call through kamailio to baresip: the keep-alive and the call statistics
// keep their pace, and the process holds no more descriptors at minute 10 than at minute 2.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startXvfb } = require('./helpers');

const skip = process.env.KST_NETNS_SKIP || (!startXvfb.available() && 'no Xvfb');

test('a long call keeps its periodic jobs and leaks no descriptors', { skip }, async (t) => {
  const xvfb = await startXvfb();
  t.after(() => xvfb.stop());
  const out = execFileSync(process.execPath, [path.join(__dirname, '..', 'call', 'videoCallPage.js')],
    { stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 24, env: { ...process.env, KST_LONG_CALL: '1' } })
    .toString();
  const seen = JSON.parse(out.trim().split('\n').pop());
  t.diagnostic(`minute 2 ${JSON.stringify(seen.minute2)}; minute 10 ${JSON.stringify(seen.minute10)}`);
  assert.deepStrictEqual([seen.makeCall, seen.status], [0, 0]);
  // 60 keep-alives span 590 to 600 s: the call statistics came every 2 s in between.
  assert.ok(Math.abs(seen.minute10.callStats - 300) <= 3, JSON.stringify(seen.minute10));
  assert.ok(Math.abs(seen.minute10.callStats - seen.minute2.callStats - 240) <= 3, JSON.stringify(seen));
  assert.strictEqual(seen.minute10.descriptors, seen.minute2.descriptors);
  assert.deepStrictEqual(seen.disconnect, [200, 'Normal Call Clearing']);
});
