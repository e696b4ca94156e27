'use strict';
// The page chooses a camera of the scripted V4L2 layer (the pattern camera as a YUYV node) for
// a call through kamailio to baresip: its pictures go through the capture module and reach
// baresip, whose picture of what it receives shows the eight bars in order. Run by the signed
// copy of node in a network namespace, the page in a process of its own on the test's X server.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startXvfb } = require('./helpers');

const skip = process.env.KST_NETNS_SKIP || (!startXvfb.available() && 'no Xvfb');

// VP8 at baresip's 300 kbit/s and the colour conversion to full range.
const CODING_LOSS = 40;

test('a camera node the page chooses reaches the far end through the capture module', { skip }, async (t) => {
  const xvfb = await startXvfb();
  t.after(() => xvfb.stop());
  const out = execFileSync(process.execPath, [path.join(__dirname, '..', 'call', 'videoCallPage.js')],
    { stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 24, env: { ...process.env, KST_PATTERN_NODE: '1' } })
    .toString();
  const seen = JSON.parse(out.trim().split('\n').pop());
  assert.ok(seen.cameraListed, 'the node is among the page\'s cameras');
  // A node's id, not the test camera list's.
  assert.ok(seen.cameraId.startsWith('\\\\?\\'), seen.cameraId);
  assert.deepStrictEqual(seen.localFailures, []);
  assert.deepStrictEqual([seen.getUserMedia, seen.makeCall, seen.status, seen.addRemote], [0, 0, 0, 0]);
  const order = (found) => found.map((b) => b.index);
  assert.deepStrictEqual(order(seen.barsAtFarEnd), [0, 1, 2, 3, 4, 5, 6, 7], JSON.stringify(seen.barsAtFarEnd));
  assert.ok(seen.barsAtFarEnd.every((b) => b.off <= CODING_LOSS), JSON.stringify(seen.barsAtFarEnd));
  assert.deepStrictEqual(seen.disconnect, [200, 'Normal Call Clearing']);
});
