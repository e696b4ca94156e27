'use strict';
// The sharing border in a call: a page sharing the monitor RIGHT of a two-monitor X server gets
// the border's four windows framing RIGHT and, with the meeting feature on, the info bar at its
// top edge showing the widget's text; a click on the bar's right button reaches the page's
// presenter-widget button callback as "sharing", where the page stops sharing, and the windows
// go. The page runs in a process of its own (the signed node) on the test's X server, in a
// network namespace.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startXvfb } = require('./helpers');

const skip = process.env.KST_NETNS_SKIP || (!startXvfb.available() && 'no Xvfb');

// RIGHT is 640x480 at (640, 0): 5-pixel edges, the sides between the top and bottom ones.
const BORDER = {
  KSTBorder_0: [640, 5, 5, 470],
  KSTBorder_1: [1275, 5, 5, 470],
  KSTBorder_2: [640, 0, 640, 5],
  KSTBorder_3: [640, 475, 640, 5],
};
// 446 pixels wide, centred on RIGHT's top edge.
const BAR = [640 + (640 - 446) / 2, 0, 446, 22];

async function share(args) {
  const xvfb = await startXvfb([], '1280x480');
  try {
    execFileSync('xrandr', ['--setmonitor', '*LEFT', '640/169x480/127+0+0', 'screen']);
    execFileSync('xrandr', ['--setmonitor', 'RIGHT', '640/169x480/127+640+0', 'none']);
    const out = execFileSync(process.execPath, [path.join(__dirname, '..', 'call', 'sharingBorderPage.js'), ...args],
      { stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 24 }).toString();
    return JSON.parse(out.trim().split('\n').pop());
  } finally {
    await xvfb.stop();
  }
}

test('sharing a monitor frames it while shared, and the info bar\'s button reaches the page', { skip }, async (t) => {
  const cases = [
    { name: 'content line, info bar on', args: [], during: { ...BORDER, KSTSharingBorderInfoBar: BAR },
      barText: true, buttons: ['sharing'] },
    { name: 'camera\'s line, info bar off', args: ['single', 'no-info-bar'], during: BORDER, barText: undefined,
      buttons: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const seen = await share(c.args);
      t.diagnostic(`${c.name}: ms ${JSON.stringify(seen.ms)}`);
      assert.deepStrictEqual([seen.features, seen.makeCall, seen.status, seen.tileId], [0, 0, 0, true]);
      assert.deepStrictEqual(seen.widget, { x: 900, y: 260, width: 320, height: 180 });
      assert.deepStrictEqual(seen.shared, ['Screen Share 2', '{7306149c-b8c7-4227-9946-6d6316edc64f}\\1']);
      assert.deepStrictEqual(seen.before, {});
      assert.deepStrictEqual(seen.during, c.during, seen.shareError);
      assert.strictEqual(seen.barText, c.barText);
      assert.deepStrictEqual(seen.buttons, c.buttons);
      assert.deepStrictEqual(seen.after, {}, seen.stopError);
      assert.deepStrictEqual(seen.disconnect, [200, 'Normal Call Clearing']);
    });
  }
});
