'use strict';
// Run by the signed copy of node on the X server in DISPLAY (1280x480, RandR monitors LEFT and
// RIGHT), in a network namespace: a page in a video call to baresip through kamailio, sending
// the pattern camera, with a CPU table that allows one video stream only, shares RIGHT with the
// capture program's duplication; the screen takes the camera's place and baresip's received
// pictures show the fixture windows of RIGHT, until presentationStop brings the camera back.
// Prints what was seen as JSON on its last line.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { loadPlugin, Page } = require('..');
const { startMeetingPeers } = require('./peers');
const { stopAndRemove, runPage } = require('./processes');
const { until, readImage, bars, nearest, fullRgb, localStream } = require('./videoCall');
const { startFixtures, fixturesReady, fixtureColours, wantedColours, showsFixtures, rightScreen } =
  require('./shareFixtures');

const signer = new crypto.X509Certificate(fs.readFileSync(`${process.execPath}.pem`));
process.env.KST_SIGNER_NAME = 'Kestrin Tile Test';
process.env.KST_SIGNER_THUMBPRINTS = signer.fingerprint.replaceAll(':', ' ');
loadPlugin(process.env.KST_NPKSTPLUGIN);
const hooks = require(process.env.KST_MAINAPI_HOOKS);

// Every machine ("~") gets one record: small coding limits and no second video stream.
const SINGLE_STREAM_CPUS = '<config><cpus><cpu vendor="any" machine="~" family="0" model="0" stepping="0" ' +
  'vcores="1" frequency="1" encwidth="640" encheight="360" encfps="15" decwidth="640" decheight="360" ' +
  'decfps="15" dual="0"/></cpus></config>';

// KST_SHARE_DEBUG=<folder>: the stack's log at each step on standard error, and baresip's
// pictures kept in that folder.
let logged = 0;
const step = (what) => {
  if (!process.env.KST_SHARE_DEBUG) return;
  const lines = hooks.stackLogLines('');
  process.stderr.write(`${lines.slice(logged).join('\n')}\nstep: ${what}\n`);
  logged = lines.length;
};

async function screenShareCall() {
  hooks.addPatternCamera();
  const bars8 = hooks.patternBars().map(fullRgb);
  const fixtures = startFixtures();
  const peers = await startMeetingPeers({ video: true });
  const page = new Page({ location: 'https://meet.kestrin.com/room/share' });
  const seen = {};
  const pictures = [];
  // baresip's next received picture, each in a file of its own.
  const received = async () => {
    const file = path.join(peers.dir, `received-${pictures.length}.png`);
    pictures.push(path.basename(file));
    await peers.command('snapshot_recv', file);
    let image;
    // baresip writes it once the next picture is decoded, and may still be writing it.
    await until(() => {
      try {
        image = readImage(file);
        return true;
      } catch {
        return false;
      }
    }, 'baresip\'s received picture', 200);
    return image;
  };
  try {
    await until(() => fixturesReady(fixtures), 'the fixture windows');
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    seen.features = main.enableMeetingFeatures({ enable_win_screen_share_dd: true });
    seen.config = main.setCustomConfigXML(SINGLE_STREAM_CPUS);
    main.setSingleStream(true);
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, 'the device lists');
    const camera = devices.find((d) => d.Camera === 'Pattern camera');
    if (!camera) throw new Error(`no pattern camera: ${JSON.stringify(devices)}`);
    const first = devices[0];
    const local = await localStream(main, [camera.Camera, first.Microphone, first.Speaker, camera.CameraID,
      first.MicrophoneID, first.SpeakerID]);
    const pc = main.newPeerConnection();
    pc.addStream(local);
    let status;
    seen.makeCall = pc.makeCallWithURI3('Presenter', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (v) => { status = v; }, (v) => { status = v; });
    await until(() => status !== undefined, 'the call');
    seen.status = status;

    const barsIn = (image) => nearest(bars(image), bars8).map((b) => b.index).join();
    const cameraShown = async () => barsIn(await received()) === '0,1,2,3,4,5,6,7';
    await until(cameraShown, 'the camera at the far end', 20);
    seen.cameraBefore = true;
    step(`seen.cameraBefore = true;`);

    const right = await rightScreen(main, until);
    if (process.env.KST_SHARE_DEBUG) hooks.watchStackLog();
    main.presentationStart2(right.name, right.id);
    step(`main.presentationStart2(right.name, right.id);`);
    let shared;
    await until(async () => {
      const image = await received();
      shared = { width: image.width, height: image.height, colours: fixtureColours(image) };
      return showsFixtures(shared.colours, 60);
    }, 'RIGHT\'s windows at the far end', 20).catch((e) => { seen.shareError = String(e); });
    seen.shared = shared;
    step(`seen.shared = shared;`);
    seen.wanted = wantedColours();

    main.presentationStop();
    step(`main.presentationStop();`);
    seen.cameraAfter = await until(cameraShown, 'the camera back at the far end', 20).then(() => true, () => false);

    main.close();
    step(`main.close();`);
    await until(() => disconnects.length > 0, 'the disconnect');
    seen.disconnect = disconnects[0];
  } finally {
    page.close();
    seen.baresipLog = peers.logs.baresip.slice(-4000);
    seen.pictures = pictures;
    if (process.env.KST_SHARE_DEBUG) {
      fs.mkdirSync(process.env.KST_SHARE_DEBUG, { recursive: true });
      for (const p of pictures) fs.existsSync(path.join(peers.dir, p)) && fs.copyFileSync(path.join(peers.dir, p), path.join(process.env.KST_SHARE_DEBUG, p));
    }
    if (process.env.KST_SHARE_DEBUG) process.stderr.write(`${hooks.stackLogLines('').join('\n')}\n`);
    await peers.stop();
    for (const f of fixtures) f.stdin.end('quit\n');
    await stopAndRemove(fixtures, null);
  }
  return seen;
}

runPage(screenShareCall);
