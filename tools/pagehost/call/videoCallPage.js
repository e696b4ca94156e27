'use strict';
// Run by the signed copy of node on the X server in DISPLAY, in a network namespace: the
// video call on tiles (videoCall.js); saves the far tile's picture as a PNG when given a file
// name, and prints what was seen as JSON on its last line. KST_PATTERN_NODE=1 makes the
// pattern camera a scripted V4L2 node. The X server outlives this
// process: the page's thread keeps its display connection for its life, as a browser's does.
const crypto = require('node:crypto');
const fs = require('node:fs');
const { loadPlugin } = require('..');
const { videoCallOnTiles, qualityEvents, writePng, until } = require('./videoCall');
const { sendLossScenario } = require('./sendLoss');
const { longCallScenario } = require('./longCall');

// The host program's own signer is the one the plug-in trusts.
const signer = new crypto.X509Certificate(fs.readFileSync(`${process.execPath}.pem`));
process.env.KST_SIGNER_NAME = 'Kestrin Tile Test';
process.env.KST_SIGNER_THUMBPRINTS = signer.fingerprint.replaceAll(':', ' ');
loadPlugin(process.env.KST_NPKSTPLUGIN);
const hooks = require(process.env.KST_MAINAPI_HOOKS);

// KST_SEND_LOSS=1: our video under loss, with delay-based management off (sendLoss.js).
// KST_LONG_CALL=1: the call held 10 minutes (longCall.js).
// KST_QUALITY_EVENTS=1: meeting-quality events raised during the call (videoCall.js).
const scenario = process.env.KST_SEND_LOSS === '1' ? sendLossScenario(hooks, until)
  : process.env.KST_LONG_CALL === '1' ? longCallScenario(hooks, until)
  : process.env.KST_QUALITY_EVENTS === '1'
    ? { duringCall: async (main, seen, peers) => { seen.quality = await qualityEvents(main, peers.dir, hooks); } }
    : {};
if (process.env.KST_QUALITY_EVENTS === '1') hooks.watchSipThread();
videoCallOnTiles(hooks, { node: process.env.KST_PATTERN_NODE === '1', ...scenario }).then(
  (seen) => {
    const png = process.argv[2];
    if (png && seen.farTile) {
      writePng(png, seen.farTile);
      seen.saved = png;
    }
    if (seen.farTile) seen.farTile = { width: seen.farTile.width, height: seen.farTile.height, bytes: seen.farTile.rgb.length };
    process.stderr.write(seen.baresipLog);
    delete seen.baresipLog;
    process.stdout.write(`\n${JSON.stringify(seen)}\n`);
    process.exit(0);
  },
  (e) => {
    process.stderr.write(`${e.stack}\n`);
    process.exit(1);
  });
