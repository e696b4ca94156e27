'use strict';
// Run on the X server in DISPLAY (1280x480, RandR monitors LEFT and RIGHT), in a network
// namespace: the controlled side of remote control. A page in a call to a far end of our own
// call layer shares RIGHT and grants control; the far end's input records, sent on the content
// line, drive an xev window and an xterm on RIGHT, and wait while a second master pointer (the
// local user) moves. Prints what was seen as JSON on its last line. The X server outlives this
// process, as the page's thread keeps its connection.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadPlugin, Page } = require('..');
const { startFarEndPeers } = require('./peers');
const { stopAndRemove, runPage, toolEnv } = require('./processes');
const { rightScreen } = require('./shareFixtures');

loadPlugin(process.env.KST_NPKSTPLUGIN);
const hooks = require(process.env.KST_MAINAPI_HOOKS);

// RIGHT: the right half of the screen.
const RIGHT = { x: 640, y: 0, width: 640, height: 480 };
// xev's window, an xterm below it, both on RIGHT (no window manager: placed as asked), and a
// second xev along RIGHT's top edge for the clicks the local user holds back.
const XEV = { x: 840, y: 100, width: 200, height: 150 };
const XTERM = { x: 700, y: 280 };
const HELD = { x: 640, y: 0, width: 640, height: 60 };
// The far end's clicks wait until more than 2000 ms have passed since the local user's last move.
const WAIT_AFTER_LOCAL_MS = 2001;

async function until(condition, what, tries = 1200) {
  for (let i = 0; i < tries; ++i) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`not seen: ${what}`);
}

// Record coordinates (0..65535 over the shared monitor) that land on a root pixel of RIGHT.
function onRight(px, py) {
  return [Math.ceil(((px - RIGHT.x) * 65536) / RIGHT.width), Math.ceil(((py - RIGHT.y) * 65536) / RIGHT.height)];
}

// Records as the far end's input file takes them: flags, type, x (a key's virtual key), y, data.
const move = ([x, y]) => `0x80000000 1 ${x} ${y} 0\n`;
const button = (down) => `0x80000000 ${down ? 2 : 3} 0 0 1\n`;
const key = (vk, down, data = 0) => `0x40000000 ${down ? 100 : 101} ${vk} 0 ${data}\n`;
const press = (vk) => key(vk, true) + key(vk, false);
// The virtual keys of a text typed on a US keyboard.
function typed(text) {
  let out = '';
  for (const c of text) {
    if (c === '>') out += key(0xa0, true) + press(0xbe) + key(0xa0, false);
    else if (c === '\n') out += press(0x0d);
    else out += press(c.toUpperCase().charCodeAt(0));
  }
  return out;
}

function pointer() {
  const out = execFileSync('xdotool', ['getmouselocation'], { env: toolEnv() }).toString();
  const m = /x:(\d+) y:(\d+)/.exec(out);
  return m ? [Number(m[1]), Number(m[2])] : null;
}
const capsLock = () => /Caps Lock:\s+on/.test(execFileSync('xset', ['q'], { env: toolEnv() }).toString());

function startProcess(file, args, cwd) {
  const child = spawn('stdbuf', ['-oL', file, ...args], { cwd, env: toolEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  return child;
}

async function remoteControl() {
  const seen = {};
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-rdc-'));
  const xev = startProcess('xev', ['-geometry', `${XEV.width}x${XEV.height}+${XEV.x}+${XEV.y}`], dir);
  const xterm = startProcess('xterm', ['-geometry', `40x8+${XTERM.x}+${XTERM.y}`, '-e', 'sh', '-c',
    'touch ready; PS1="$ " exec sh'], dir);
  const held = startProcess('xev', ['-name', 'Held', '-geometry', `${HELD.width}x${HELD.height}+${HELD.x}+${HELD.y}`],
    dir);
  const peers = await startFarEndPeers();
  const page = new Page({ location: 'https://meet.kestrin.com/room/rdc' });
  const sent = (n) => Number(peers.status().rdc_pushed || 0) >= n;
  let records = 0;
  const send = (lines) => {
    records += lines.split('\n').filter(Boolean).length;
    peers.rdc(lines);
    return records;
  };
  try {
    await until(() => xev.output.includes('MapNotify') && held.output.includes('MapNotify') &&
      fs.existsSync(path.join(dir, 'ready')), 'xev and xterm');
    // The local user's own pointer, a second master beside the one input is injected through.
    seen.localPointer = hooks.addLocalPointer();
    // Where xev's window has its origin (inside its border): event positions are from there.
    const info = execFileSync('xwininfo', ['-name', 'Event Tester'], { env: toolEnv() }).toString();
    const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
    const border = field('Border width');
    seen.xevOrigin = [field('Absolute upper-left X') + border, field('Absolute upper-left Y') + border];
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, 'the device lists');
    const pc = main.newPeerConnection();
    let status;
    seen.makeCall = pc.makeCallWithURI3('Controlled', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (v) => { status = v; }, (v) => { status = v; });
    await until(() => status !== undefined, 'the call');
    seen.status = status;
    await until(() => peers.status().state === 'confirmed', 'the far end\'s call');

    // RIGHT by the screen list's own name: the capture device is found by name and id.
    const right = await rightScreen(main, until);
    main.presentationStart2(right.name, right.id);
    main.rdcGrantStatus('far-guid', 'granted');
    // A move to the middle of xev's window and a left click there. The far end holds them
    // until its content stream takes input and has had our share's media (our stream listens).
    const middle = onRight(XEV.x + XEV.width / 2, XEV.y + XEV.height / 2);
    send(move(middle) + button(true) + button(false));
    await until(() => /ButtonRelease event/.test(xev.output), 'the click in xev');

    // Caps Lock on at the controlling side before its press, off here: two more inputs first,
    // after which both sides have it off. Then it goes on and off again with nothing more.
    const capsPresses = () => (xev.output.match(/KeyPress event[^\n]*\n[^\n]*\n[^\n]*keysym 0x[0-9a-f]+, Caps_Lock/g) || []).length;
    send(key(0x14, true, 0) + key(0x14, false, 0));
    await until(() => capsPresses() === 2, 'two Caps Lock presses');
    seen.capsAfterFirst = capsLock();
    send(key(0x14, true, 1) + key(0x14, false, 1));
    await until(() => capsPresses() === 3, 'a third Caps Lock press');
    seen.capsAfterSecond = capsLock();
    send(key(0x14, true, 0) + key(0x14, false, 0));
    await until(() => capsPresses() === 4, 'a fourth Caps Lock press');
    seen.capsAfterThird = capsLock();

    // Into the xterm: the keys of a command.
    send(move(onRight(XTERM.x + 100, XTERM.y + 50)) + typed('echo hi > out\n'));
    const out = path.join(dir, 'out');
    await until(() => fs.existsSync(out) && fs.readFileSync(out, 'utf8') === 'hi\n', 'the xterm\'s command');
    seen.out = fs.readFileSync(out, 'utf8');

    // The local user's pointer holds the far end's clicks back until 2000 ms after its last
    // move: a click while it keeps moving is dropped, one sent 2000 ms after it stopped lands.
    // A Caps Lock press after each click tells when the plug-in has handled it.
    const heldPoint = [HELD.x + 300, HELD.y + 30];
    send(move(onRight(...heldPoint)));
    await until(() => /MotionNotify event/.test(held.output), 'the pointer in the second xev');
    const clickThenCaps = async (what) => {
      const caps = capsLock();
      // The far end's Caps Lock state before its press is the one here: no extra presses.
      const before = caps ? 0 : 1;
      send(button(true) + button(false) + key(0x14, true, before) + key(0x14, false, before));
      await until(() => capsLock() !== caps, `the Caps Lock press after the click ${what}`);
    };
    const localBefore = hooks.localInputs();
    hooks.startLocalMoves();
    let moves = 0;
    try {
      await until(() => hooks.localInputs() > localBefore, 'the local user\'s first move');
      await clickThenCaps('while the local user moves');
    } finally {
      moves = hooks.stopLocalMoves();
    }
    // Every move seen, the last one's time taken before this: from here the wait is enough.
    await until(() => hooks.localInputs() - localBefore >= moves, 'the local user\'s last move');
    seen.localMoves = moves;
    await new Promise((resolve) => setTimeout(resolve, WAIT_AFTER_LOCAL_MS));
    await clickThenCaps('after the local user stopped');
    await until(() => /ButtonPress event/.test(held.output), 'the click after the local user stopped');
    seen.heldPoint = heldPoint;

    // The monitor's far corner.
    send(move([65535, 65535]));
    await until(() => String(pointer()) === '1279,479', 'the pointer in RIGHT\'s corner', 400).catch(() => {});
    seen.corner = pointer();

    // Revoked: nothing more is injected. The far end sends its next input within a round of its
    // encoder thread (500 ms); it has had six when the pointer is read again.
    main.rdcGrantStatus('far-guid', 'revoke');
    const afterRevoke = onRight(XEV.x + 150, XEV.y + 20);
    const total = send(move(afterRevoke) + button(true) + button(false));
    await until(() => sent(total), 'the input after the revoke');
    await new Promise((resolve) => setTimeout(resolve, 3000));
    seen.afterRevoke = pointer();
    seen.expected = { middle, afterRevoke };

    main.close();
    await until(() => disconnects.length > 0, 'the disconnect');
    seen.disconnect = disconnects[0];
  } catch (e) {
    // What the far end saw, for the failure's report.
    const text = (file) => { try { return fs.readFileSync(path.join(peers.dir, file), 'utf8'); } catch { return ''; } };
    process.stderr.write(`far end status:\n${text('far_end.status')}\nfar end log:\n${peers.logs.far_end.slice(-6000)}\n`);
    throw e;
  } finally {
    page.close();
    seen.xev = xev.output;
    seen.held = held.output;
    seen.farEndLog = peers.logs.far_end.slice(-4000);
    await peers.stop();
    await stopAndRemove([xev, xterm, held], dir);
  }
  return seen;
}

runPage(remoteControl);
