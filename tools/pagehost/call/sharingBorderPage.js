'use strict';
// Run by the signed copy of node on the X server in DISPLAY (1280x480, RandR monitors LEFT and
// RIGHT), in a network namespace: a page with a video tile showing the presenter widget on RIGHT
// and listening for screen-share events, in a call to a far end of our own call layer, shares
// RIGHT under the name the screen list gives it. The sharing border's four windows and the info
// bar are read from the X tree during the share, with the widget's text on the bar; a click on the bar's right button, made
// through the X server's test extension, reaches the tile's presenter-widget button callback,
// where the page stops sharing, as a meeting page does; then the border is read again.
// Arguments: "single" for a call with one video stream (the screen takes the camera's line),
// "no-info-bar" to leave the meeting feature "sharing_border_infobar" off (the page then stops
// by itself), "--png=<file>" to save the screen during the share. Prints what was seen as JSON
// on its last line.
const crypto = require('node:crypto');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { loadPlugin, Page } = require('..');
const { startFarEndPeers } = require('./peers');
const { runPage, toolEnv } = require('./processes');

// The tile serves only its maker's signed host program: this one.
const signer = new crypto.X509Certificate(fs.readFileSync(`${process.execPath}.pem`));
process.env.KST_SIGNER_NAME = 'Kestrin Tile Test';
process.env.KST_SIGNER_THUMBPRINTS = signer.fingerprint.replaceAll(':', ' ');
loadPlugin(process.env.KST_NPKSTPLUGIN);
const hooks = require(process.env.KST_MAINAPI_HOOKS);

const SCREEN_SHARE_ID = '{7306149c-b8c7-4227-9946-6d6316edc64f}';
// Every machine ("~") gets one record: no second video stream.
const SINGLE_STREAM_CPUS = '<config><cpus><cpu vendor="any" machine="~" family="0" model="0" stepping="0" ' +
  'vcores="1" frequency="1" encwidth="640" encheight="360" encfps="15" decwidth="640" decheight="360" ' +
  'decfps="15" dual="0"/></cpus></config>';
// Where the page puts the presenter widget: on RIGHT, clear of the bar.
const WIDGET = { x: 900, y: 260, width: 320 };

const singleStream = process.argv.includes('single');
const infoBar = !process.argv.includes('no-info-bar');
const png = (process.argv.find((a) => a.startsWith('--png=')) || '').slice('--png='.length);

async function until(condition, what, tries = 1200) {
  for (let i = 0; i < tries; ++i) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`not seen: ${what}`);
}

// The mapped windows of the border's classes: title (the bar by its class) -> [x, y, width, height].
// Read in this process: a poll that started xwininfo once per window took seconds on a loaded
// machine, and held the page's callbacks back meanwhile.
function borderWindows() {
  const found = {};
  for (const w of hooks.viewableWindows(['KSTBorder', 'KSTSharingBorderInfoBar']))
    found[w.cls === 'KSTBorder' ? w.title : w.cls] = [w.x, w.y, w.width, w.height];
  return found;
}

// Whether the bar's centre shows dark text on the border colour: the widget's texts reached it.
function barShowsText([, , width, height]) {
  const bar = hooks.viewableWindows(['KSTSharingBorderInfoBar'])[0];
  if (!bar) return false;
  const rgb = hooks.windowRgb(bar.id, width, height);
  for (let x = 40; x < width - 170; ++x) {
    const at = ((height >> 1) * width + x) * 3;
    if (rgb.length > at + 2 && rgb[at] < 60 && rgb[at + 1] < 60 && rgb[at + 2] < 60) return true;
  }
  return false;
}

async function sharingBorder() {
  const seen = { ms: {} };
  const started = Date.now();
  const mark = (step) => { seen.ms[step] = Date.now() - started; };
  const buttons = [];
  const peers = await startFarEndPeers();
  const page = new Page({ location: 'https://meet.kestrin.com/room/border' });
  try {
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    const tile = page.embed('application/x-kstpluginslave', { width: 320, height: 180 }).object;
    seen.tileId = tile.getID() > 0;
    tile.registerPresenterWidgetButtonCallback((name) => {
      buttons.push(name);
      if (name === 'sharing') main.presentationStop();
    });
    tile.listenForScreenShareEvents(true);
    tile.showPresenterWidget(true, WIDGET.x, WIDGET.y, true, true, false, WIDGET.width);
    seen.widget = tile.getPresenterWidgetPosition();
    seen.features = main.enableMeetingFeatures({ sharing_border_infobar: infoBar });
    if (singleStream) {
      main.setCustomConfigXML(SINGLE_STREAM_CPUS);
      main.setSingleStream(true);
    }
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, 'the device lists');
    const pc = main.newPeerConnection();
    let status;
    seen.makeCall = pc.makeCallWithURI3('Presenter', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (v) => { status = v; }, (v) => { status = v; });
    await until(() => status !== undefined, 'the call');
    seen.status = status;
    await until(() => peers.status().state === 'confirmed', 'the far end\'s call');
    mark('call');

    let screens;
    main.enumerateScreenDevices((list) => { screens = list; }, 160, 90);
    await until(() => screens !== undefined, 'the screen list');
    const right = screens.find((s) => s.id === `${SCREEN_SHARE_ID}\\1`);
    if (!right) throw new Error(`RIGHT is not listed: ${JSON.stringify(screens.map((s) => [s.name, s.id]))}`);
    seen.shared = [right.name, right.id];
    seen.before = borderWindows();
    main.presentationStart2(right.name, right.id);
    await until(() => Object.keys(borderWindows()).length === (infoBar ? 5 : 4), 'the border', 800)
      .catch((e) => { seen.shareError = String(e); });
    seen.during = borderWindows();
    mark('border');
    const bar = seen.during.KSTSharingBorderInfoBar;
    if (bar) seen.barText = await until(() => barShowsText(bar), 'the bar\'s text', 400).then(() => true, () => false);
    mark('text');
    if (png) {
      execFileSync('import', ['-window', 'root', png], { env: toolEnv() });
      seen.saved = png;
    }

    // The bar's right button stops the share through the page; without the bar the page stops.
    if (bar) {
      execFileSync('xdotool', ['mousemove', String(bar[0] + bar[2] - 80), String(bar[1] + 11), 'click', '1',
        'mousemove', '320', '400'], { env: toolEnv() });
    } else {
      main.presentationStop();
    }
    await until(() => Object.keys(borderWindows()).length === 0, 'the border gone', 800)
      .catch((e) => { seen.stopError = String(e); });
    seen.after = borderWindows();
    mark('stopped');
    seen.buttons = buttons;

    main.close();
    await until(() => disconnects.length > 0, 'the disconnect');
    seen.disconnect = disconnects[0];
    mark('disconnect');
  } catch (e) {
    process.stderr.write(`far end log:\n${peers.logs.far_end.slice(-6000)}\n`);
    throw e;
  } finally {
    page.close();
    await peers.stop();
    mark('closed');
  }
  return seen;
}

runPage(sharingBorder);
