'use strict';
// Run on the X server in DISPLAY (1280x480, RandR monitors LEFT and RIGHT), in a network
// namespace: a page in a video call to a far end of our own call layer shares RIGHT with the
// capture program's duplication on the content line ("a=content:slides"), beside the camera on
// the first video line; the far end decodes the content line and writes its last picture beside
// its status file. With "--screen-codec" both ends have the screen codec and the page enables
// it; "--feature NAME" enables that meeting feature instead of "enable_win_screen_share_dd" (the
// capture program's mechanism); "--application" shares the first fixture window's program
// instead of the whole monitor. Prints what was seen as JSON on its last line.
const fs = require('node:fs');
const path = require('node:path');
const { loadPlugin, Page } = require('..');
const { startFarEndPeers } = require('./peers');
const { stopAndRemove, runPage } = require('./processes');
const { until, readImage, localStream } = require('./videoCall');
const { startFixtures, startTicker, fixturesReady, fixtureColours, wantedColours, showsFixtures, rightScreen } =
  require('./shareFixtures');

loadPlugin(process.env.KST_NPKSTPLUGIN);
const hooks = require(process.env.KST_MAINAPI_HOOKS);
const screenCodec = process.argv.includes('--screen-codec');
const featureAt = process.argv.indexOf('--feature');
const shareFeature = featureAt > 0 ? process.argv[featureAt + 1] : 'enable_win_screen_share_dd';
const application = process.argv.includes('--application');

// The content line of an SDP text: its m= line and the rtpmap of the payload type it lists first.
function contentLine(sdp) {
  const sections = sdp.split(/\r?\n(?=m=)/);
  const content = sections.find((s) => /\na=content:slides/.test(s));
  if (!content) return null;
  const m = content.split(/\r?\n/)[0];
  const first = m.split(' ')[3];
  const rtpmap = new RegExp(`a=rtpmap:${first} ([^\\r\\n]+)`).exec(content);
  return { m, first: Number(first), codec: rtpmap ? rtpmap[1] : '' };
}

// Our side's log lines about its streams, the re-offer and what it sends.
const OUR_STREAM_LINES = /Video channel update|Setting up [RT]X|no (capture|render) side|Seq #|Error sending|stream (started|paused|resumed)|Sent first frame|Key frame sent|Request msg (INVITE|ACK)|Response msg 200\/INVITE|is destroyed|ICE|set video stream|Stopping video/;

async function contentShare() {
  hooks.addPatternCamera();
  const fixtures = startFixtures();
  const peers = await startFarEndPeers({ farEndArgs: screenCodec ? ['--screen-codec'] : [] });
  const page = new Page({ location: 'https://meet.kestrin.com/room/content' });
  const statusText = () => {
    try {
      return fs.readFileSync(path.join(peers.dir, 'far_end.status'), 'utf8');
    } catch {
      return '';
    }
  };
  const seen = {};
  try {
    await until(() => fixturesReady(fixtures), 'the fixture windows');
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    seen.features = main.enableMeetingFeatures({ [shareFeature]: true, kst_screen_codec: screenCodec });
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
    await until(() => peers.status().state === 'confirmed', 'the far end\'s call');

    const right = await rightScreen(main, until);
    hooks.watchStackLog();
    if (application) {
      // The first fixture's program as the page's application list names it.
      let listed;
      await until(() => {
        main.enumerateApplications((list) => { listed = list.find((a) => a.id.endsWith(`\\${fixtures[0].pid}`)); }, 32, 32);
        return listed !== undefined;
      }, 'the fixture program in the application list', 400);
      seen.applicationId = listed.id;
      main.presentationStart2(right.name, right.id, listed.id);
    } else {
      main.presentationStart2(right.name, right.id);
    }
    // The far end shows a frame when the next one arrives, and on a still RIGHT the duplication
    // captures one frame only: the ones after it came seconds apart (8 s, once 35 s, in runs on
    // two loaded cores). The ticker's steps give the next frames. A first frame that reached the
    // far end before its stream was started (for the screen codec: its session header lost) takes
    // a key-frame request and the frames after it.
    fixtures.push(startTicker());
    const picture = path.join(peers.dir, 'far_end.status.content.ppm');
    await until(() => {
      if (!(Number(peers.status().content_frames) > 0)) return false;
      try {
        const image = readImage(picture);
        seen.shared = { width: image.width, height: image.height, colours: fixtureColours(image) };
      } catch {
        return false;  // being replaced
      }
      return application ? showsFixtures(seen.shared.colours.slice(0, 1), 60) : showsFixtures(seen.shared.colours, 60);
    }, 'RIGHT\'s windows in the far end\'s content pictures', 2800).catch((e) => { seen.shareError = String(e); });
    seen.wanted = wantedColours();
    // The mechanism the capture program was started for (its /c switch).
    const launch = hooks.stackLogLines('KSTAppCapture: created successfully').pop() || '';
    seen.programFeature = Number((/ \/c:(\d+)/.exec(launch) || [])[1]);
    // The camera's line beside it: with the share seen within seconds, its first decoded
    // frame may still be on its way on a loaded machine.
    await until(() => Number(peers.status().frames_decoded) > 0, 'the camera\'s frames at the far end', 800)
      .catch(() => {});
    seen.cameraFrames = Number(peers.status().frames_decoded);
    seen.cameraPt = Number(peers.status().rx_pt);
    // Nothing decoded: what the far end saw of the camera's line, and what our side did with
    // its streams from the share on, for the failure's message.
    if (!(seen.cameraFrames > 0)) {
      seen.cameraMissing = { status: statusText(),
        log: peers.logs.far_end.split('\n').filter((l) => /key|vid|decod|stream|PLI|FIR|Call|RTP|SSRC|late/i.test(l)).slice(-60),
        ours: hooks.stackLogLines('').filter((l) => OUR_STREAM_LINES.test(l)).map((l) => l.split('\n')[0].trim()).slice(-80) };
    }
    const answer = statusText().split('--- answer\n')[1] || '';
    seen.answered = contentLine(answer.split('\n--- ')[0]);

    main.presentationStop();
    main.close();
    await until(() => disconnects.length > 0, 'the disconnect');
    seen.disconnect = disconnects[0];
  } catch (e) {
    process.stderr.write(`far end status:\n${statusText()}\nfar end log:\n${peers.logs.far_end.slice(-6000)}\n`);
    throw e;
  } finally {
    page.close();
    seen.farEndLog = peers.logs.far_end.slice(-3000);
    await peers.stop();
    for (const f of fixtures) f.stdin.end('quit\n');
    await stopAndRemove(fixtures, null);
  }
  return seen;
}

runPage(contentShare);
