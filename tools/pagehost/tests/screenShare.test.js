'use strict';
// A page in a video call to baresip shares the monitor RIGHT of a two-monitor X server: with one
// video stream allowed, the screen takes the camera's place, the capture program duplicates
// RIGHT and baresip's received pictures show each fixture window's colour at its place, scaled
// to the sent size; presentationStop brings the pattern camera back. The page runs in a
// process of its own (the signed node) on the test's X server, in a network namespace.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startXvfb } = require('./helpers');

const skip = process.env.KST_NETNS_SKIP || (!startXvfb.available() && 'no Xvfb');

// What VP8 at baresip's rates and the colour conversions on the way may move a colour by.
const CODING_LOSS = 40;

test('the shared monitor replaces the camera at the far end until the presentation stops', { skip }, async (t) => {
  const xvfb = await startXvfb([], '1280x480');
  t.after(() => xvfb.stop());
  execFileSync('xsetroot', ['-solid', '#204060']);
  execFileSync('xrandr', ['--setmonitor', '*LEFT', '640/169x480/127+0+0', 'screen']);
  execFileSync('xrandr', ['--setmonitor', 'RIGHT', '640/169x480/127+640+0', 'none']);
  const out = execFileSync(process.execPath, [path.join(__dirname, '..', 'call', 'screenShareCall.js')],
    { stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 24 }).toString();
  const seen = JSON.parse(out.trim().split('\n').pop());
  assert.deepStrictEqual([seen.features, seen.config, seen.makeCall, seen.status], [0, 0, 0, 0]);
  assert.ok(seen.cameraBefore);
  assert.ok(seen.shared, JSON.stringify(seen));
  seen.shared.colours.forEach((c, i) => {
    const want = seen.wanted[i];
    assert.ok(c.every((v, k) => Math.abs(v - want[k]) <= CODING_LOSS),
      `window ${i}: ${c} at the far end, ${want} on RIGHT (${seen.shared.width}x${seen.shared.height})`);
  });
  assert.ok(seen.cameraAfter, 'the camera came back');
  assert.deepStrictEqual(seen.disconnect, [200, 'Normal Call Clearing']);
});
