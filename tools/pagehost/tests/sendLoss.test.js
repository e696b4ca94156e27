'use strict';
// Our video through kamailio to baresip with delay-based management off, over a link with a
// round trip of its own: while an nft rule drops 10 % of it, baresip's receiver reports carry
// the loss and the send rate falls by the loss rule; with the rule gone it climbs back. Run by
// the signed copy of node in a network namespace; the page runs in a process of its own on the
// test's X server.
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

  // Each decrease under loss: by half the reported loss, at least 5 %, never below 64000, and
  // never below the TFRC rate of the link's round trip.
  const decreases = seen.underLoss.filter((u) => u.to < u.from);
  assert.ok(decreases.length >= 3, JSON.stringify(seen.underLoss));
  for (const u of decreases) {
    // The round trip in whole ms from stamps in 1/65536 s: the delay or 1 ms under it.
    assert.ok(u.rtt >= seen.delayMs - 1 && u.tfrc <= u.to, JSON.stringify(u));
    // The losses of the reports that came in a cycle over the packets we sent in it: above the 2 %
    // threshold (1 over 48 shows as 0.02), and above 1 when we sent few (11 over 3 in a cycle
    // in which load starved our video).
    assert.ok(u.loss >= 0.02, `loss ${u.loss}`);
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
