'use strict';
// Run by the signed copy of node on the X server in DISPLAY (640x480), in a network namespace:
// the controlling side of remote control. A page in a call to a far end of our own call layer
// shows the far end on a 640x360 tile at the screen's origin with remote-control events on;
// XTest input on the tile becomes input records on the content line, which the far end reads:
// the pointer over it, and keys while it has the focus.
// Prints what the far end received as JSON on its last line.
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { loadPlugin, Page } = require('..');
const { startFarEndPeers } = require('./peers');
const { runPage, toolEnv } = require('./processes');

// The host program's own signer is the one the plug-in trusts.
const signer = new crypto.X509Certificate(fs.readFileSync(`${process.execPath}.pem`));
process.env.KST_SIGNER_NAME = 'Kestrin Tile Test';
process.env.KST_SIGNER_THUMBPRINTS = signer.fingerprint.replaceAll(':', ' ');
loadPlugin(process.env.KST_NPKSTPLUGIN);

const TILE = [640, 360];

async function until(condition, what, tries = 1200) {
  for (let i = 0; i < tries; ++i) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`not seen: ${what}`);
}

// The records the far end received: [flags, type, value, data, sequence] each.
function received(peers) {
  let text = '';
  try {
    text = fs.readFileSync(path.join(peers.dir, 'far_end.status'), 'utf8');
  } catch {
    return [];
  }
  const at = text.indexOf('--- rdc\n');
  if (at < 0) return [];
  const lines = text.slice(at + 8, text.indexOf('--- end', at)).split('\n').filter(Boolean);
  return lines.map((line) => line.split(' ').map(Number));
}

const xdotool = (...args) => execFileSync('xdotool', args.map(String), { env: toolEnv() });

async function controlling() {
  const seen = {};
  const peers = await startFarEndPeers();
  const page = new Page({ location: 'https://meet.kestrin.com/room/rdc' });
  try {
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    const tile = page.embed('application/x-kstpluginslave', { width: TILE[0], height: TILE[1] });
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, 'the device lists');
    const pc = main.newPeerConnection();
    let remote;
    pc.onaddstream = (stream) => {
      if (remote) return;
      remote = stream;
      pc.bindStreamtoSlave(stream, tile.object.getID());
    };
    let status;
    seen.makeCall = pc.makeCallWithURI3('Controlling', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (v) => { status = v; }, (v) => { status = v; });
    await until(() => status !== undefined && remote !== undefined, 'the call and its stream');
    seen.status = status;
    await until(() => peers.status().state === 'confirmed', 'the far end\'s call');
    tile.object.enableRdcEvents(true);

    // The pointer at the tile's first and last column, then a double click at the last.
    xdotool('mousemove', 0, 100);
    await until(() => received(peers).length >= 1, 'the first move at the far end');
    xdotool('mousemove', TILE[0] - 1, 100);
    xdotool('click', '--repeat', 2, '--delay', 80, 1);
    await until(() => received(peers).filter((r) => r[1] === 3).length >= 2, 'the double click at the far end');
    seen.records = received(peers);

    // The pointer off the tile and the tile focused: keys typed go to it by the focus alone.
    // Then Alt+Tab, which the desktop would take, twice: the second time Alt goes up first.
    xdotool('mousemove', 10, TILE[1] + 60);
    xdotool('windowfocus', '--sync', tile.windowId);
    const keys = () => received(peers).filter(([flags]) => flags === 0x40000000);
    xdotool('key', '--delay', 40, 'h', 'i');
    xdotool('keydown', 'alt', 'key', 'Tab', 'keyup', 'alt');
    xdotool('keydown', 'alt', 'keydown', 'Tab', 'keyup', 'alt', 'keyup', 'Tab');
    await until(() => keys().length >= 12, 'the keys at the far end');
    seen.keys = keys();

    main.close();
    await until(() => disconnects.length > 0, 'the disconnect');
  } catch (e) {
    const text = (file) => { try { return fs.readFileSync(path.join(peers.dir, file), 'utf8'); } catch { return ''; } };
    process.stderr.write(`far end status:\n${text('far_end.status')}\nfar end log:\n${peers.logs.far_end.slice(-6000)}\n`);
    throw e;
  } finally {
    page.close();
    await peers.stop();
  }
  return seen;
}

runPage(controlling);
