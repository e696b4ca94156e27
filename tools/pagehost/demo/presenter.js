'use strict';
// The demo's presentation: a page in a call to a far end of our own call layer, with a video
// tile's presenter widget, shares the monitor RIGHT of a two-monitor X server; the screen with
// the sharing border, its info bar and the widget is saved as a PNG (the first argument), and
// the info bar's "Stop Sharing" ends the share through the page. Exits 0 only when all of that
// was seen and the call ended cleanly.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startXvfb } = require('../tests/helpers');

const box = ([x, y, w, h]) => `${w}x${h} at ${x},${y}`;

async function main() {
  const out = process.argv[2];
  if (process.env.KST_NETNS_SKIP) throw new Error(`the call needs its own network namespace: ${process.env.KST_NETNS_SKIP}`);
  const xvfb = await startXvfb([], '1280x480');
  let seen;
  try {
    execFileSync('xsetroot', ['-solid', '#204060']);
    execFileSync('xrandr', ['--setmonitor', '*LEFT', '640/169x480/127+0+0', 'screen']);
    execFileSync('xrandr', ['--setmonitor', 'RIGHT', '640/169x480/127+640+0', 'none']);
    console.log(`\nA presentation (X server ${xvfb.display}, monitors LEFT and RIGHT): a call to our own far end`);
    const text = execFileSync(process.execPath, [path.join(__dirname, '..', 'call', 'sharingBorderPage.js'), `--png=${out}`],
      { stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 24 }).toString();
    seen = JSON.parse(text.trim().split('\n').pop());
  } finally {
    await xvfb.stop();
  }
  console.log(`  makeCallWithURI3 -> ${seen.makeCall}, status ${seen.status}`);
  if (seen.widget) console.log(`  showPresenterWidget -> getPresenterWidgetPosition ${JSON.stringify(seen.widget)}`);
  if (seen.shared) console.log(`  presentationStart2(${seen.shared.map((s) => JSON.stringify(s)).join(', ')})`);
  for (const [name, place] of Object.entries(seen.during || {})) console.log(`    ${name}: ${box(place)}`);
  console.log(`  the widget's texts on the info bar: ${seen.barText ? 'shown' : 'not shown'}`);
  if (seen.saved) console.log(`  screen saved as ${seen.saved}`);
  console.log(`  info bar click -> widget button ${JSON.stringify(seen.buttons)} -> presentationStop, ` +
    `windows left: ${JSON.stringify(seen.after)}`);
  console.log(`  disconnect -> ${JSON.stringify(seen.disconnect)}`);
  const framed = Object.keys(seen.during || {}).length === 5;
  if (seen.status !== 0 || !framed || !seen.barText || !fs.existsSync(out) || JSON.stringify(seen.buttons) !== '["sharing"]' ||
      JSON.stringify(seen.after) !== '{}' || JSON.stringify(seen.disconnect) !== '[200,"Normal Call Clearing"]') {
    throw new Error('the presentation did not run cleanly');
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
