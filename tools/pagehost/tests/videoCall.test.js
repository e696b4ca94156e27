'use strict';
// A call with video through kamailio to baresip, seen on the page's tiles: the far end's
// picture on the far tile as the X server shows it, our pattern camera at the far end, and the
// camera mirrored on the self view; meeting-quality events raised during the call reach the page
// and the far end's reports. The camera is a node of the scripted V4L2 layer, so its
// pictures take a camera's path through the capture module, and as a node streams to one
// opener the call shares the self view's capture. Run by the signed copy of node in a network
// namespace; the page runs in a process of its own on the test's X server.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startXvfb } = require('./helpers');
const { FAR_TILE } = require('../call/videoCall');

const skip = process.env.KST_NETNS_SKIP || (!startXvfb.available() && 'no Xvfb');

// What VP8 at baresip's 300 kbit/s and two colour conversions (full range at baresip, studio
// range on the tile) may move a colour by.
const CODING_LOSS = 40;

test('the far end shows on its tile, sees our camera, and the self view shows the camera mirrored', { skip },
  async (t) => {
    const xvfb = await startXvfb();
    t.after(() => xvfb.stop());
    const out = execFileSync(process.execPath, [path.join(__dirname, '..', 'call', 'videoCallPage.js')],
      { stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 24, env: { ...process.env, KST_PATTERN_NODE: '1', KST_QUALITY_EVENTS: '1' } })
      .toString();
    const seen = JSON.parse(out.trim().split('\n').pop());
    assert.ok(seen.cameraListed, 'the pattern camera is among the page\'s cameras');
    assert.ok(seen.cameraId.startsWith('\\\\?\\'), `a node's id: ${seen.cameraId}`);
    assert.deepStrictEqual(seen.localFailures, []);
    assert.deepStrictEqual([seen.getUserMedia, seen.addLocal, seen.makeCall, seen.status, seen.addRemote],
      [0, 0, 0, 0, 0]);

    // fakevideo's red, green and blue thirds, each within the coding loss of baresip's own
    // picture of what it sends.
    assert.deepStrictEqual([seen.farTile.width, seen.farTile.height], FAR_TILE);
    for (let third = 0; third < 3; ++third) {
      const [got, want] = [seen.farThirds[third], seen.sentThirds[third]];
      assert.strictEqual(got.indexOf(Math.max(...got)), third, `third ${third}: ${got}`);
      for (let c = 0; c < 3; ++c) {
        assert.ok(Math.abs(got[c] - want[c]) <= CODING_LOSS, `third ${third}: tile ${got}, sent ${want}`);
      }
    }

    // Our camera: the eight bars in order at the far end, mirrored on the self view.
    const order = (found) => found.map((b) => b.index);
    assert.deepStrictEqual(order(seen.barsAtFarEnd), [0, 1, 2, 3, 4, 5, 6, 7], JSON.stringify(seen.barsAtFarEnd));
    assert.ok(seen.barsAtFarEnd.every((b) => b.off <= CODING_LOSS), JSON.stringify(seen.barsAtFarEnd));
    assert.deepStrictEqual(order(seen.selfBars), [7, 6, 5, 4, 3, 2, 1, 0], JSON.stringify(seen.selfBars));
    assert.ok(seen.selfBars.every((b) => b.off <= 8), JSON.stringify(seen.selfBars));

    assert.deepStrictEqual(seen.disconnect, [200, 'Normal Call Clearing']);

    // Meeting-quality events: ten at once reach the page once; their statistic (12) rides the
    // next four reports and then leaves them; a name outside the filter reaches neither.
    const { answers, events, reports } = seen.quality;
    assert.deepStrictEqual(answers, Array(14).fill(0));
    const reached = (name) => events.filter((map) => name in map);
    assert.deepStrictEqual(reached('LocalEchoProbable'), [{ LocalEchoProbable: true }], JSON.stringify(events));
    assert.strictEqual(reached('SpeakingWhileMuted').length, 1, JSON.stringify(events));
    assert.deepStrictEqual(reached('ExcessiveSystemCpuLoad'), [], JSON.stringify(events));
    const first = reports.findIndex((r) => r.some(([id]) => id === 12));
    assert.ok(first >= 0, JSON.stringify(reports));
    for (let i = first; i < first + 4; ++i) {
      assert.ok(reports[i].some(([id, value]) => id === 12 && value === 1), `report ${i}: ${JSON.stringify(reports)}`);
    }
    assert.ok(reports.slice(first + 4).every((r) => !r.some(([id]) => id === 12)), JSON.stringify(reports));
    assert.ok(reports.length > first + 4, JSON.stringify(reports));
    assert.ok(reports.slice(first + 4).some((r) => r.some(([id, value]) => id === 11 && value === 1)),
      JSON.stringify(reports));
    assert.ok(reports.every((r) => !r.some(([id]) => id === 13)), JSON.stringify(reports));
  });
