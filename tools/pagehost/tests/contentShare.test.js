'use strict';
// A page in a call to a far end of our own call layer shares the monitor RIGHT of a two-monitor
// X server, or one program's windows there, on the content line beside the camera: the far end's
// decoded content pictures show each shared fixture window's colour at its place. The page runs
// in a process of its own on the test's X server, in a network namespace.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startXvfb } = require('./helpers');

const skip = process.env.KST_NETNS_SKIP || (!startXvfb.available() && 'no Xvfb');

// What the codecs at the far end's rates and the colour conversions on the way may move a colour by.
const CODING_LOSS = 40;

// The monitor by the capture program's duplication (mechanism 2) and its duplication with
// presenter-widget tracking (3); the first fixture's program by the GDI application capture (1)
// and by application duplication (4); the monitor in the screen codec, which both ends have,
// while the camera's line stays VP8.
const DD = [];
const COMPLETE = ['--feature', 'enable_win_screen_share_dd_complete'];
for (const [how, args, feature] of [['the monitor by duplication', DD, 2],
  ['the monitor by tracking duplication', COMPLETE, 3],
  ['an application by GDI', [...DD, '--application'], 1],
  ['an application by duplication', [...COMPLETE, '--application'], 4],
  ['the monitor in the screen codec', [...DD, '--screen-codec'], 2]]) {
  test(`${how} reaches the far end on the content line`, { skip }, async (t) => {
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
    const screenCodec = args.includes('--screen-codec');
    assert.strictEqual(seen.answered.codec, screenCodec ? 'KstScreenCodec/90000' : 'VP8/90000', seen.answered.m);
    assert.ok(seen.shared, JSON.stringify(seen));
    // An application share shows the first fixture only: the others are other programs' windows.
    const shown = args.includes('--application') ? [0] : [0, 1, 2];
    seen.shared.colours.forEach((c, i) => {
      const want = seen.wanted[i];
      const near = c.every((v, k) => Math.abs(v - want[k]) <= CODING_LOSS);
      assert.strictEqual(near, shown.includes(i),
        `window ${i}: ${c} at the far end, ${want} on RIGHT (${seen.shared.width}x${seen.shared.height})`);
    });
    assert.ok(seen.cameraFrames > 0, `the camera's line decoded beside it: ${JSON.stringify(seen.cameraMissing)}`);
    assert.strictEqual(seen.cameraPt, 102, 'the camera\'s line in VP8');
    assert.deepStrictEqual(seen.disconnect, [200, 'Normal Call Clearing']);
  });
}
