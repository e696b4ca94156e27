'use strict';
// Our video through kamailio to baresip with delay-based management off: while an nft rule
// drops 10 % of it, baresip's receiver reports carry the loss and the send rate falls by the
// loss rule; with the rule gone it climbs back. Run by the signed copy of node in a network
// namespace; the page runs in a process of its own on the test's X server.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startXvfb } = require('./helpers');

const skip = process.env.KST_NETNS_SKIP || (!startXvfb.available() && 'no Xvfb');

test('the send rate follows the loss the far end reports, and climbs back without it', { skip }, async (t) => {
  const xvfb = await startXvfb();
  t.after(() => xvfb.stop());
  const out = execFileSync(process.execPath, [path.join(__dirname, '..', 'call', 'videoCallPage.js')],
    { stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 24, env: { ...process.env, KST_SEND_LOSS: '1' } })
    .toString();
  const seen = JSON.parse(out.trim().split('\n').pop());
  t.diagnostic(`under loss ${JSON.stringify(seen.underLoss)}; after ${JSON.stringify(seen.afterLoss)}`);
  assert.deepStrictEqual([seen.delayOff, seen.makeCall, seen.status], [0, 0, 0]);
  const dropped = /counter packets (\d+)/.exec(seen.dropRule);
  assert.ok(dropped && Number(dropped[1]) > 0, seen.dropRule);

  // Each decrease under loss: by half the reported loss, at least 5 %, never below 64000.
  const decreases = seen.underLoss.filter((u) => u.to < u.from);
  assert.ok(decreases.length >= 3, JSON.stringify(seen.underLoss));
  for (const u of decreases) {
    // 10 % of a cycle's few dozen packets: the share lost in one cycle varies around it.
    assert.ok(u.loss > 0.02 && u.loss < 1, `loss ${u.loss}`);
    const want = Math.max(u.from * (1 - Math.max(u.loss / 2, 0.05)), 64000);
    // The log shows the loss to two places.
    assert.ok(Math.abs(u.to - want) <= u.from * 0.0025 + 1, JSON.stringify(u));
  }
  // Without the rule: an increase by 1.01 or 1.03, at least 3000.
  const up = seen.afterLoss.find((u) => u.to > u.from);
  assert.ok(up, JSON.stringify(seen.afterLoss));
  assert.ok([1.01, 1.03].some((f) => up.to === Math.max(Math.trunc(up.from * f), up.from + 3000)), JSON.stringify(up));
  assert.deepStrictEqual(seen.disconnect, [200, 'Normal Call Clearing']);
});
