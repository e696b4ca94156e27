'use strict';
// The demo's video call: the far end's picture on a tile saved as a PNG (the first argument),
// with the colours the tiles showed. Exits 0 only when the call was set up, the picture saved
// and the call ended cleanly.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startXvfb } = require('../tests/helpers');

async function main() {
  const out = process.argv[2];
  if (process.env.KST_NETNS_SKIP) throw new Error(`the call needs its own network namespace: ${process.env.KST_NETNS_SKIP}`);
  const xvfb = await startXvfb();
  let seen;
  try {
    console.log(`\nA video call on tiles (X server ${xvfb.display}): the pattern camera to baresip's fakevideo`);
    const text = execFileSync(process.execPath, [path.join(__dirname, '..', 'call', 'videoCallPage.js'), out],
      { stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 24 }).toString();
    seen = JSON.parse(text.trim().split('\n').pop());
  } finally {
    await xvfb.stop();
  }
  const names = ['left', 'middle', 'right'];
  const thirds = (list) => list.map((c, i) => `${names[i]} ${c.join('/')}`).join(', ');
  console.log(`  getUserMedia(pattern camera) -> ${seen.getUserMedia}, self view addStream -> ${seen.addLocal}`);
  console.log(`  makeCallWithURI3 -> ${seen.makeCall}, status ${seen.status}, far tile addStream -> ${seen.addRemote}`);
  if (seen.farThirds) {
    console.log(`  far tile thirds (RGB):     ${thirds(seen.farThirds)}`);
    console.log(`  baresip sends (RGB):       ${thirds(seen.sentThirds)}`);
    console.log(`  baresip receives ${seen.farEndSize.join('x')}, bars ${seen.barsAtFarEnd.map((b) => b.index).join(' ')}`);
    console.log(`  self view bars (mirrored): ${seen.selfBars.map((b) => b.index).join(' ')}`);
  }
  if (seen.bandwidthInfo) console.log(`  bandwidthInfo() after 6 s -> ${JSON.stringify(seen.bandwidthInfo)}`);
  if (seen.saved) console.log(`  far tile saved as ${seen.saved}`);
  console.log(`  disconnect -> ${JSON.stringify(seen.disconnect)}`);
  if (seen.status !== 0 || !seen.saved || !fs.existsSync(out) || JSON.stringify(seen.disconnect) !== '[200,"Normal Call Clearing"]') {
    throw new Error('the video call did not run cleanly');
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
