'use strict';
// The demo page: what a meeting page of the maker does first with the plug-in (devices, the
// meeting lock, settings, a name lookup on the plug-in's threads), and what a page elsewhere gets.
const { loadPlugin, Page } = require('..');
const { startMeetingPeers } = require('../call/peers');

// Callbacks arrive on the page's turns, so the page waits for them (bounded).
async function until(condition, what) {
  for (let i = 0; i < 400; ++i) {
    if (condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`no answer: ${what}`);
}

const deviceLine = (item) =>
  `camera "${item.Camera}"${item.CameraVisibility ? '' : ' (hidden)'}, microphone "${item.Microphone}", ` +
  `speaker "${item.Speaker}"`;

async function meetingPage(plugin) {
  const page = new Page({ location: 'https://meet.kestrin.com/room/demo' });
  console.log(`\nPage ${page.location}`);
  const main = page.embed('application/x-kstplugin').object;
  const tile = page.embed('application/x-kstpluginslave').object;
  const diagnostic = page.embed('application/x-kstloguploader').object;
  console.log(`  main object   getBinaryVersion() -> ${main.getBinaryVersion()}`);
  // The tile serves only a host program the maker signed; this page host is not one.
  try {
    console.log(`  video tile    getBinaryVersion() -> ${tile.getBinaryVersion()}`);
  } catch (e) {
    console.log(`  video tile    refused in an unsigned host program: "${e.message}"`);
  }
  console.log(`  diagnostic    toString()         -> ${diagnostic.toString()}`);
  console.log(`  main object: ${Object.keys(main).length} members, from ${Object.keys(main).slice(5, 8).join(', ')} ` +
    `to ${Object.keys(main).slice(-2).join(', ')}`);

  // The first enumeration starts the plug-in's queue and SIP threads.
  let devices;
  main.enumerateLocalDevices((list) => { devices = list; });
  await until(() => devices !== undefined, 'enumerateLocalDevices');
  console.log('  enumerateLocalDevices ->');
  for (const item of devices) console.log(`    ${deviceLine(item)}`);

  main.setMeetingInfo('demo-meeting', '{00000000-0000-0000-0000-00000000d3e0}');
  console.log(`  enableMeetingFeatures({aec_psycho_nlp: true}) -> ${main.enableMeetingFeatures({ aec_psycho_nlp: true })}`);
  console.log(`  getUserPrivilege() -> ${main.getUserPrivilege()}`);

  let addresses;
  main.getAddrInfo('localhost', (list) => { addresses = list; });
  await until(() => addresses !== undefined, 'getAddrInfo');
  console.log(`  getAddrInfo("localhost") -> ${JSON.stringify(addresses)}`);

  // getUserMedia takes the one-meeting lock; a second meeting page is refused while it is held.
  const first = devices[1] || devices[0];
  const choice = [first.Camera, first.Microphone, first.Speaker, first.CameraID, first.MicrophoneID, first.SpeakerID];
  const answer = main.getUserMedia(choice, () => {}, () => {});
  console.log(`  getUserMedia(first devices) -> ${answer}`);
  const other = new Page({ location: 'https://meet.kestrin.com/room/other' });
  const second = other.embed('application/x-kstplugin').object;
  const refused = second.getUserMedia(choice, () => {}, () => {});
  console.log(`  a second meeting page: getUserMedia -> ${refused} "${second.getErrorString(refused)}"`);
  other.close();
  page.close();
}

// A meeting call through kamailio to baresip on loopback: every result the page receives is
// printed; the call must be set up, show its stream and end with "Normal Call Clearing".
async function callPage() {
  if (process.env.KST_NETNS_SKIP) throw new Error(`the call needs its own network namespace: ${process.env.KST_NETNS_SKIP}`);
  const peers = await startMeetingPeers();
  const page = new Page({ location: 'https://meet.kestrin.com/room/call' });
  console.log(`\nPage ${page.location}: a call through kamailio (5060) to baresip`);
  try {
    const main = page.embed('application/x-kstplugin').object;
    let ended;
    main.registerDisconnectCallback((status, reason) => {
      console.log(`  disconnect callback -> ${status} "${reason}"`);
      ended = [status, reason];
    });
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, 'enumerateLocalDevices');
    const pc = main.newPeerConnection();
    let stream;
    pc.onaddstream = (s) => {
      console.log(`  onaddstream -> "${s.label}", tracks ${s.tracks.map((t) => `"${t.kind}"`).join(', ')}`);
      stream = s;
    };
    let status;
    const answer = pc.makeCallWithURI3('Demo', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (v) => { console.log(`  success function -> ${v}`); status = v; },
      (v) => { console.log(`  failure function -> ${v}`); status = v; });
    console.log(`  makeCallWithURI3(...) -> ${answer}`);
    await until(() => status !== undefined, 'the call status');
    await until(() => stream !== undefined, 'the remote stream (call established)');
    const invite = /REQ INVITE RURI=<([^>]*)> XUA=<([^>]*)>/.exec(peers.logs.kamailio);
    if (invite) console.log(`  kamailio saw INVITE ${invite[1]}\n    X-User-Agent: ${invite[2]}`);
    if (/CALL_ESTABLISHED|Call established/i.test(peers.logs.baresip)) console.log('  baresip: call established');
    console.log('  close() -> hang up');
    main.close();
    await until(() => ended !== undefined, 'the disconnect');
    if (status !== 0 || ended[0] !== 200 || ended[1] !== 'Normal Call Clearing') throw new Error('the call did not end cleanly');
  } finally {
    page.close();
    await peers.stop();
  }
}

async function main() {
  const plugin = loadPlugin(process.env.KST_NPKSTPLUGIN);
  console.log(`Loaded ${plugin.name}; it registers:`);
  for (const { type, description } of plugin.mimeTypes) console.log(`  ${type}  (${description})`);

  await meetingPage(plugin);
  await callPage();

  const foreign = new Page({ location: 'https://kestrin.com.example.org/room/demo' });
  console.log(`\nPage ${foreign.location}`);
  try {
    foreign.embed('application/x-kstplugin').object.getBinaryVersion();
    console.log('  accepted (the host program carries the maker signature)');
  } catch (e) {
    console.log(`  refused: "${e.message}"`);
  }
  foreign.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
