'use strict';
// A page in a call to a far end of our own call layer shares the monitor RIGHT of a two-monitor
// X server on the content line, beside the camera: the far end's decoded content pictures show
// each fixture window's colour at its place. The page runs
// in a process of its own on the test's X server, in a network namespace.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startXvfb } = require('./helpers');

const skip = process.env.KST_NETNS_SKIP || (!startXvfb.available() && 'no Xvfb');

// What the codecs at the far end's rates and the colour conversions on the way may move a colour by.
const CODING_LOSS = 40;

// The capture program's duplication, and its duplication with presenter-widget tracking.
for (const [how, args, payload, feature] of [['VP8', [], 'VP8/90000', 2],
  ['VP8 by the tracking duplication', ['--feature', 'enable_win_screen_share_dd_complete'], 'VP8/90000', 3]]) {
  test(`the shared monitor reaches the far end on the content line with ${how}`, { skip }, async (t) => {
    const xvfb = await startXvfb([], '1280x480');
    t.after(() => xvfb.stop());
    execFileSync('xsetroot', ['-solid', '#204060']);
    execFileSync('xrandr', ['--setmonitor', '*LEFT', '640/169x480/127+0+0', 'screen']);
    execFileSync('xrandr', ['--setmonitor', 'RIGHT', '640/169x480/127+640+0', 'none']);
    const out = execFileSync(process.execPath, [path.join(__dirname, '..', 'call', 'contentShareCall.js'), ...args],
      { stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 24 }).toString();
    const seen = JSON.parse(out.trim().split('\n').pop());
    assert.deepStrictEqual([seen.features, seen.makeCall, seen.status], [0, 0, 0]);
    assert.strictEqual(seen.programFeature, feature, 'the capture program\'s mechanism');
    assert.ok(seen.answered, 'the far end answered the content line');
    if (payload) assert.strictEqual(seen.answered.codec, payload, seen.answered.m);
    else assert.notStrictEqual(seen.answered.codec, 'VP8/90000', seen.answered.m);
    assert.ok(seen.shared, JSON.stringify(seen));
    seen.shared.colours.forEach((c, i) => {
      const want = seen.wanted[i];
      assert.ok(c.every((v, k) => Math.abs(v - want[k]) <= CODING_LOSS),
        `window ${i}: ${c} at the far end, ${want} on RIGHT (${seen.shared.width}x${seen.shared.height})`);
    });
    assert.ok(seen.cameraFrames > 0, 'the camera\'s line decoded beside it');
    assert.deepStrictEqual(seen.disconnect, [200, 'Normal Call Clearing']);
  });
}
