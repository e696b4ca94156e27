'use strict';
// Remote control, controlled side, in a call: a page shares the monitor RIGHT of a two-monitor
// X server and grants control; a far end of our own call layer sends input records on the
// content line, which land on RIGHT (xev sees the move and the click at its window's
// coordinates, an xterm's shell runs the typed command), keep Caps Lock in step with the far
// end, wait while the local user's own pointer moves, and stop once control is revoked. The
// page runs in a process of its own on the test's X server, in a network namespace for the
// call's port 5060.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startXvfb } = require('./helpers');

const skip = process.env.KST_NETNS_SKIP || (!startXvfb.available() && 'no Xvfb');

test('the far end\'s input lands on the shared monitor while control is granted', { skip }, async (t) => {
  const xvfb = await startXvfb([], '1280x480');
  t.after(() => xvfb.stop());
  execFileSync('xrandr', ['--setmonitor', '*LEFT', '640/169x480/127+0+0', 'screen']);
  execFileSync('xrandr', ['--setmonitor', 'RIGHT', '640/169x480/127+640+0', 'none']);
  const out = execFileSync(process.execPath, [path.join(__dirname, '..', 'call', 'remoteControlPage.js')],
    { stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 24 }).toString();
  const seen = JSON.parse(out.trim().split('\n').pop());
  assert.deepStrictEqual([seen.makeCall, seen.status], [0, 0]);

  // The middle of xev's 200x150 window placed at (840, 100), root (940, 175), at the window's
  // coordinates from its origin inside its border.
  const [wx, wy] = [940 - seen.xevOrigin[0], 175 - seen.xevOrigin[1]];
  const at = (kind, detail) =>
    new RegExp(`${kind} event[^\\n]*\\n[^\\n]*\\(${wx},${wy}\\), root:\\(940,175\\)[^\\n]*\\n[^\\n]*${detail}`);
  assert.match(seen.xev, at('MotionNotify', 'state 0x0'));
  assert.match(seen.xev, at('ButtonPress', 'button 1,'));
  assert.match(seen.xev, at('ButtonRelease', 'button 1,'));

  // Two inputs before the first press bring Caps Lock to the far end's state; then none.
  assert.deepStrictEqual([seen.capsAfterFirst, seen.capsAfterSecond, seen.capsAfterThird], [false, true, false]);
  assert.strictEqual(seen.out, 'hi\n');

  // The click made while the local user moved its pointer was dropped; the one 2000 ms after
  // its last move landed.
  assert.ok(seen.localPointer && seen.localMoves > 0);
  const [hx, hy] = seen.heldPoint;
  const landed = new RegExp(`ButtonPress event[^\\n]*\\n[^\\n]*root:\\(${hx},${hy}\\)`, 'g');
  assert.strictEqual((seen.held.match(/ButtonPress event/g) || []).length, 1, seen.held);
  assert.strictEqual((seen.held.match(landed) || []).length, 1, seen.held);
  assert.deepStrictEqual(seen.corner, [1279, 479]);

  // After the revoke neither the move nor the click reached the screen.
  assert.deepStrictEqual(seen.afterRevoke, seen.corner);
  assert.doesNotMatch(seen.xev, /root:\(990,120\)/);
  assert.strictEqual((seen.xev.match(/ButtonPress event/g) || []).length, 1, seen.xev);
  assert.deepStrictEqual(seen.disconnect, [200, 'Normal Call Clearing']);
});
