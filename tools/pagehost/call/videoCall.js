'use strict';
// A video call as the page sees it: a page on the X server in DISPLAY, with the pattern
// camera among its cameras, chooses that camera with getUserMedia, shows its local stream on a
// self-view tile and places a call through kamailio to baresip (VP8, fakevideo); the call's
// remote stream goes to a second tile. What each tile's window shows is read back from the X
// server, and baresip saves what it sends and what it receives. Run by a host program the
// plug-in trusts for tiles (the signed copy of node), in a network namespace of its own.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Page } = require('..');
const { startMeetingPeers, BARESIP_VIDEO_SIZE } = require('./peers');
const { toolEnv } = require('./processes');

const FAR_TILE = BARESIP_VIDEO_SIZE;
// Both fit, one above the other, on the 640x480 screen of the tests' X server.
const SELF_TILE = [320, 180];

async function until(condition, what, tries = 1200) {
  for (let i = 0; i < tries; ++i) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`not seen: ${typeof what === 'function' ? what() : what}`);
}

// The page's local stream from getUserMedia with these six device entries. A refusal, in the
// method's answer or through the failure callback, ends the page with its code at once.
async function localStream(main, choice) {
  let local;
  const failures = [];
  const answer = main.getUserMedia(choice, (s) => { local = s; }, (code) => failures.push(code));
  await until(() => local !== undefined || failures.length > 0 || answer !== 0, 'the local stream');
  if (local === undefined) {
    throw new Error(`no local stream: getUserMedia answered ${answer}, its failure callback got ${JSON.stringify(failures)}`);
  }
  return local;
}

// An image as { width, height, rgb } from a picture file (ImageMagick reads it), and back.
function readImage(file) {
  const ppm = execFileSync('convert', [file, '-depth', '8', 'ppm:-'], { env: toolEnv() });
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 64).toString('latin1'));
  if (!header) throw new Error(`not a picture: ${file}`);
  const width = Number(header[1]), height = Number(header[2]);
  return { width, height, rgb: ppm.subarray(header[0].length, header[0].length + width * height * 3) };
}
function writePng(file, { width, height, rgb }) {
  execFileSync('convert', ['-size', `${width}x${height}`, '-depth', '8', 'rgb:-', file], { input: rgb, env: toolEnv() });
}

// The mean colour of a small square around (x, y).
function colourAt({ width, height, rgb }, x, y, radius = 2) {
  const sum = [0, 0, 0];
  let n = 0;
  for (let j = Math.max(0, y - radius); j <= Math.min(height - 1, y + radius); ++j) {
    for (let i = Math.max(0, x - radius); i <= Math.min(width - 1, x + radius); ++i) {
      for (let c = 0; c < 3; ++c) sum[c] += rgb[(j * width + i) * 3 + c];
      ++n;
    }
  }
  return sum.map((v) => Math.round(v / n));
}
// The middles of the left, middle and right thirds, and of eight bars, on the middle row.
const thirds = (image) => [0, 1, 2].map((t) => colourAt(image, Math.floor(((2 * t + 1) * image.width) / 6),
  image.height >> 1, 4));
const bars = (image) => [...Array(8).keys()].map((b) => colourAt(image, Math.floor(((2 * b + 1) * image.width) / 16),
  image.height >> 1, 1));
const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

// BT.601 YUV to RGB: studio range as the tiles draw it, full range as baresip saves it.
const clamp = (x) => Math.round(Math.min(255, Math.max(0, x)));
function studioRgb([y, u, v]) {
  const c = 1.164 * (y - 16), d = u - 128, e = v - 128;
  return [clamp(c + 1.596 * e), clamp(c - 0.391 * d - 0.813 * e), clamp(c + 2.018 * d)];
}
function fullRgb([y, u, v]) {
  const d = u - 128, e = v - 128;
  return [clamp(y + 1.402 * e), clamp(y - 0.344136 * d - 0.714136 * e), clamp(y + 1.772 * d)];
}
// Which of the references each colour is nearest to, with how far it is.
function nearest(colours, references) {
  return colours.map((c) => {
    let best = 0;
    for (let i = 1; i < references.length; ++i) if (distance(c, references[i]) < distance(c, references[best])) best = i;
    return { index: best, off: distance(c, references[best]) };
  });
}
// The channel that stands out of a colour by more than 60, or -1.
function dominant(colour) {
  const top = colour.indexOf(Math.max(...colour));
  return colour.every((v, i) => i === top || colour[top] - v > 60) ? top : -1;
}

// The newest picture file baresip saved in its folder after `before` (names seen then).
async function savedPicture(peers, command, before) {
  await peers.command(command, path.join(peers.dir, `${command}.png`));
  let file;
  await until(() => {
    file = fs.readdirSync(peers.dir, { recursive: true }).find((f) => f.endsWith('.png') && !before.includes(f));
    return file !== undefined;
  }, `baresip's ${command} picture`);
  const full = path.join(peers.dir, file);
  let image;
  // baresip may still be writing it.
  await until(() => {
    try {
      image = readImage(full);
      return true;
    } catch {
      return false;
    }
  }, `a whole ${command} picture`);
  return { file, image };
}

// The statistics of each "STA1" report in a capture, in order: [[id, value], ...] per report.
function sta1Reports(file) {
  const out = execFileSync('tshark', ['-r', file, '-Y', 'rtcp.app.name == "STA1"', '-T', 'fields', '-e',
    'rtcp.app.data'], { stdio: ['ignore', 'pipe', 'ignore'], env: toolEnv() }).toString();
  return out.split('\n').filter((line) => line.trim()).map((line) => {
    // The first report of a compound: a count, then count times an id and a 32-bit value.
    const bytes = Buffer.from(line.split(',')[0].replaceAll(':', ''), 'hex');
    const items = [];
    for (let i = 0; i < bytes[0] && 1 + 5 * i + 5 <= bytes.length; ++i)
      items.push([bytes[1 + 5 * i], bytes.readUInt32BE(2 + 5 * i)]);
    return items;
  });
}

// Meeting-quality events during the call: the page's filter and ten "LocalEchoProbable" at once,
// one name outside the filter, then (once four reports carried the first) "SpeakingWhileMuted"
// allowed and raised. Answers the page's callbacks and the reports that left, read by tshark
// from a dumpcap capture of the call. hooks: the page-host hooks addon, whose watchSipThread()
// ran before the main object was made.
async function qualityEvents(main, dir, hooks) {
  const file = path.join(dir, 'quality.pcap');
  const dumpcap = spawn('dumpcap', ['-q', '-i', 'lo', '-f', 'udp', '-w', file],
    { stdio: ['ignore', 'ignore', 'pipe'], env: toolEnv() });
  let said = '';
  dumpcap.stderr.on('data', (d) => { said += d; });
  try {
    await until(() => said.includes('Capturing on'), 'dumpcap capturing');
    const events = [];
    main.registerGracefulEventNotificationCallback((map) => events.push(map));
    const answers = [main.setGracefulEventNotificationFilter({ LocalEchoProbable: true, LocalAudioNoise: true })];
    // The collector merges what comes between two of its ticks. The ten are posted while the
    // SIP thread is held, so that they reach it together: one by one from a page thread that a
    // loaded machine slowed, a tick fell among them and the page rightly heard of them twice.
    if (!hooks.holdSipThread()) throw new Error('the SIP thread was not held');
    try {
      for (let i = 0; i < 10; ++i) answers.push(main.setGracefulEventNotification('LocalEchoProbable'));
    } finally {
      hooks.releaseSipThread();
    }
    answers.push(main.setGracefulEventNotification('ExcessiveSystemCpuLoad'));
    const carrying = (id) => sta1Reports(file).filter((r) => r.some(([i]) => i === id)).length;
    await until(() => carrying(12) >= 4, 'four reports carrying LocalEchoProbable', 1200);
    answers.push(main.setGracefulEventNotificationFilter({ LocalEchoProbable: true, SpeakingWhileMuted: true }));
    answers.push(main.setGracefulEventNotification('SpeakingWhileMuted'));
    await until(() => carrying(11) >= 1, 'a report carrying SpeakingWhileMuted', 1200);
    return { answers, events, reports: sta1Reports(file) };
  } finally {
    dumpcap.kill('SIGTERM');
    await new Promise((resolve) => (dumpcap.exitCode !== null ? resolve() : dumpcap.on('exit', resolve)));
  }
}

// Runs the call and answers what was seen. hooks: the page-host hooks addon. With `node`, the
// pattern camera is a scripted V4L2 node, which streams to one opener: the call shares the
// self view's capture. `beforeCall(main, seen)` runs just before the call is placed and
// `duringCall(main, seen, peers)` once it is up. `pictures: false` leaves out reading what the
// tiles and baresip show, for callers that check none of it.
async function videoCallOnTiles(hooks, { node = false, pictures = true, beforeCall, duringCall } = {}) {
  if (node) hooks.addPatternNode();
  else hooks.addPatternCamera();
  const bars8 = hooks.patternBars();
  const peers = await startMeetingPeers({ video: true });
  const page = new Page({ location: 'https://meet.kestrin.com/room/video' });
  const seen = {};
  try {
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    const far = page.embed('application/x-kstpluginslave', { width: FAR_TILE[0], height: FAR_TILE[1] });
    const self = page.embed('application/x-kstpluginslave',
      { width: SELF_TILE[0], height: SELF_TILE[1], y: FAR_TILE[1] + 8 });
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, 'the device lists');
    const camera = devices.find((d) => d.Camera === 'Pattern camera');
    seen.cameraListed = camera !== undefined;
    if (!camera) return seen;
    seen.cameraId = camera.CameraID;

    // The pattern camera on the self view.
    const first = devices[0];
    let local;
    const failures = [];
    seen.getUserMedia = main.getUserMedia([camera.Camera, first.Microphone, first.Speaker, camera.CameraID,
      first.MicrophoneID, first.SpeakerID], (s) => { local = s; }, (code) => failures.push(code));
    await until(() => local !== undefined || failures.length > 0, 'the local stream');
    seen.localFailures = failures;
    const pc = main.newPeerConnection();
    if (local) {
      pc.bindStreamtoSlave(local, self.object.getID());
      seen.addLocal = pc.addStream(local);
    }

    let remote;
    pc.onaddstream = (stream) => {
      remote = stream;
      pc.bindStreamtoSlave(stream, far.object.getID());
      seen.addRemote = pc.addStream(stream);
    };
    let status;
    if (beforeCall) beforeCall(main, seen);
    seen.makeCall = pc.makeCallWithURI3('Demo', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (v) => { status = v; }, (v) => { status = v; });
    await until(() => status !== undefined && remote !== undefined, 'the call and its remote stream');
    seen.status = status;
    const callStart = Date.now();
    if (duringCall) await duringCall(main, seen, peers);

    if (pictures) {
      // The far end's thirds on the far tile, against what baresip says it sends.
      const farImage = () => ({ width: FAR_TILE[0], height: FAR_TILE[1],
        rgb: hooks.windowRgb(far.windowId, FAR_TILE[0], FAR_TILE[1]) });
      await until(() => thirds(farImage()).map(dominant).join() === '0,1,2', 'red, green and blue thirds on the far tile')
        .catch(() => {});
      seen.farTile = farImage();
      seen.farThirds = thirds(seen.farTile);
      const sent = await savedPicture(peers, 'snapshot_send', []);
      seen.sentThirds = thirds(sent.image);

      // Our camera at the far end: the eight bars in order.
      const received = await savedPicture(peers, 'snapshot_recv', [sent.file]);
      seen.farEndSize = [received.image.width, received.image.height];
      seen.barsAtFarEnd = nearest(bars(received.image), bars8.map(fullRgb));

      // The self view: the same bars, mirrored.
      const selfImage = () => ({ width: SELF_TILE[0], height: SELF_TILE[1],
        rgb: hooks.windowRgb(self.windowId, SELF_TILE[0], SELF_TILE[1]) });
      const selfBars = () => nearest(bars(selfImage()), bars8.map(studioRgb));
      await until(() => selfBars().map((b) => b.index).join() === '7,6,5,4,3,2,1,0', 'mirrored bars on the self view')
        .catch(() => {});
      seen.selfBars = selfBars();
    }

    // The page's bandwidth figures once the call has run 6 s (the statistics come every 2 s).
    const figures = () => {
      try {
        return JSON.parse(main.bandwidthInfo());
      } catch {
        return {};
      }
    };
    await until(() => Date.now() - callStart >= 6000 && figures().VideoRecv > 0, 'the bandwidth figures')
      .catch(() => {});
    seen.bandwidthInfo = figures();

    main.close();
    await until(() => disconnects.length > 0, 'the disconnect');
    seen.disconnect = disconnects[0];
  } finally {
    page.close();
    seen.baresipLog = peers.logs.baresip;
    await peers.stop();
  }
  return seen;
}

module.exports = { videoCallOnTiles, qualityEvents, until, writePng, studioRgb, fullRgb, FAR_TILE, SELF_TILE,
  readImage, colourAt, bars, nearest, distance, localStream };
