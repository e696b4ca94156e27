'use strict';
// Call set-up beside baresip's, through the same kamailio to the same answering baresip (bob):
// a page's makeCallWithURI3 to the INVITE reaching kamailio and to the call's success callback,
// against a second baresip (alice) dialled from its control socket to its INVITE reaching
// kamailio and to its CALL_ESTABLISHED event. Calls alternate between the two; kamailio stamps
// each request's arrival with the wall clock, which the times here are read against.
// Run in a network namespace of its own (tests/peers/in_netns --host-address): port 5060 is
// fixed. Arguments: [--calls 10] [--sip-worker]. With --sip-worker the plug-in is loaded from a
// folder whose config.xml turns "sip_cnt" on, so that the SIP stack runs a worker thread of its
// own instead of being polled by the SIP thread. Prints the medians and spreads and the ratios to
// the goals.
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { loadPlugin, Page } = require('..');
const { startMeetingPeers, waitListening, baresipConfig } = require('./peers');
const { stopAndRemove, toolEnv } = require('./processes');

const ALICE_PORT = 5090;
const ALICE_CTRL = 5081;

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const wallMs = () => performance.timeOrigin + performance.now();

async function until(condition, tries = 6000) {
  for (let i = 0; i < tries; ++i) {
    if (condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  throw new Error('condition not reached');
}

// Arrival stamps (ms) of the INVITEs kamailio has logged so far, and of the 200 answers to them.
function inviteStamps(peers) {
  return [...peers.logs.kamailio.matchAll(/AT INVITE (\d+\.\d+)/g)].map((m) => Number(m[1]) * 1000);
}
function answerStamps(peers) {
  return [...peers.logs.kamailio.matchAll(/AT REPLY 200 INVITE (\d+\.\d+)/g)].map((m) => Number(m[1]) * 1000);
}

// The caller baresip with a control socket kept open: commands go out, events come back as
// netstrings of JSON.
async function startAlice(dir) {
  const home = path.join(dir, 'alice');
  fs.mkdirSync(home);
  fs.writeFileSync(path.join(home, 'config'),
    baresipConfig(ALICE_PORT, '', 'ausine,440').replace('rtp_ports\t30000-30019', 'rtp_ports\t30040-30059') +
    ['module_app\tctrl_tcp.so', `ctrl_tcp_listen\t127.0.0.1:${ALICE_CTRL}`, ''].join('\n'));
  fs.writeFileSync(path.join(home, 'accounts'),
    `<sip:alice@127.0.0.1:${ALICE_PORT};transport=tcp>;regint=0;audio_codecs=pcmu;` +
    'outbound="sip:127.0.0.1:5060;transport=tcp"\n');
  fs.writeFileSync(path.join(home, 'contacts'), '');
  let log = '';
  const child = spawn('baresip', ['-4', '-f', home], { cwd: dir, env: toolEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  if (!(await waitListening(ALICE_CTRL))) {
    await stopAndRemove([child]);
    throw new Error(`alice did not start:\n${log}`);
  }
  const socket = net.connect(ALICE_CTRL, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  const events = [];
  let pending = '';
  socket.on('data', (d) => {
    const at = wallMs();
    pending += d;
    for (;;) {
      const colon = pending.indexOf(':');
      if (colon < 0) break;
      const size = Number(pending.slice(0, colon));
      if (pending.length < colon + 1 + size + 1) break;
      const body = pending.slice(colon + 1, colon + 1 + size);
      pending = pending.slice(colon + 2 + size);
      try {
        events.push({ at, message: JSON.parse(body) });
      } catch {
        // not ours to read
      }
    }
  });
  const send = (command, params = '') => {
    const json = JSON.stringify({ command, params, token: 'bench' });
    socket.write(`${Buffer.byteLength(json)}:${json},`);
  };
  const stop = async () => {
    socket.destroy();
    await stopAndRemove([child]);
  };
  return { events, send, stop, log: () => log };
}

async function baresipCall(peers, alice) {
  const before = inviteStamps(peers).length;
  const answered = answerStamps(peers).length;
  const eventsBefore = alice.events.length;
  const established = () => alice.events.slice(eventsBefore).find((e) => e.message.type === 'CALL_ESTABLISHED');
  const t0 = wallMs();
  alice.send('dial', 'sip:bob@127.0.0.1');
  await until(() => established() && inviteStamps(peers).length > before && answerStamps(peers).length > answered);
  const result = {
    invite: inviteStamps(peers)[before] - t0,
    answer: answerStamps(peers)[answered] - t0,
    established: established().at - t0,
  };
  alice.send('hangup');
  await until(() => alice.events.slice(eventsBefore).some((e) => e.message.type === 'CALL_CLOSED'));
  return result;
}

async function pageCall(peers) {
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  try {
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined);
    const pc = main.newPeerConnection();
    const results = [];
    let streamAt = 0;
    pc.onaddstream = () => { streamAt = streamAt || wallMs(); };
    const turn = [];
    const before = inviteStamps(peers).length;
    const answered = answerStamps(peers).length;
    const t0 = wallMs();
    pc.makeCallWithURI3('Alice', 'sip:bob@127.0.0.1:5061;transport=TLS', turn, false,
      (status) => results.push(['success', status, wallMs()]), (status) => results.push(['failure', status, wallMs()]));
    await until(() => results.length > 0 && streamAt > 0 && inviteStamps(peers).length > before &&
      answerStamps(peers).length > answered).catch((e) => {
      const tail = peers.logs.kamailio.slice(-3000);
      throw new Error(`${e.message}: results ${JSON.stringify(results)}, kamailio:\n${tail}`);
    });
    if (results[0][0] !== 'success') throw new Error(`the call failed: ${results[0][1]}`);
    const result = {
      invite: inviteStamps(peers)[before] - t0,
      answer: answerStamps(peers)[answered] - t0,
      established: streamAt - t0,
    };
    main.close();
    await until(() => disconnects.length > 0);
    return result;
  } finally {
    page.close();
  }
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  return { median: v[Math.floor(v.length / 2)], min: v[0], max: v[v.length - 1] };
}

async function main() {
  if (process.env.KST_NETNS_SKIP) {
    console.log(`call set-up bench skipped: ${process.env.KST_NETNS_SKIP}`);
    return;
  }
  const calls = Number(option('--calls', '10'));
  const worker = process.argv.includes('--sip-worker');
  let plugin = process.env.KST_NPKSTPLUGIN;
  if (worker) {
    // The plug-in reads config/config.xml beside itself.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-plugin-'));
    fs.mkdirSync(path.join(folder, 'config'));
    for (const file of fs.readdirSync(path.join(path.dirname(plugin), 'config')))
      fs.symlinkSync(path.join(path.dirname(plugin), 'config', file), path.join(folder, 'config', file));
    fs.writeFileSync(path.join(folder, 'config', 'config.xml'),
      '<config><thread property="sip_cnt" value="1"/></config>\n');
    fs.symlinkSync(plugin, path.join(folder, path.basename(plugin)));
    plugin = path.join(folder, path.basename(plugin));
    process.once('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
  }
  loadPlugin(plugin);
  const peers = await startMeetingPeers({ stamps: true });
  let alice;
  const ours = [], theirs = [];
  try {
    alice = await startAlice(peers.dir);
    // One of each first, not counted: the first call of a process loads codecs and devices.
    await pageCall(peers);
    await baresipCall(peers, alice);
    for (let i = 0; i < calls; ++i) {
      ours.push(await pageCall(peers));
      theirs.push(await baresipCall(peers, alice));
    }
  } finally {
    if (alice) await alice.stop();
    await peers.stop();
  }
  const f = (s) => `${s.median.toFixed(1)} (${s.min.toFixed(1)}-${s.max.toFixed(1)})`;
  const row = (label, key, goal) => {
    const o = stats(ours.map((r) => r[key])), b = stats(theirs.map((r) => r[key]));
    const ratio = (o.median / b.median).toFixed(2);
    console.log(`${label.padEnd(34)} ${f(o).padEnd(22)} ${f(b).padEnd(22)} ${ratio.padEnd(6)} ${goal(o, b)}`);
  };
  console.log(`Call set-up, ms from the call to the event (median of ${calls} alternating calls, min-max), ` +
    `SIP stack ${worker ? 'on its own worker thread ("sip_cnt" 1)' : 'polled by the SIP thread (default)'}`);
  console.log(`${'event'.padEnd(34)} ${'ours'.padEnd(22)} ${'baresip'.padEnd(22)} ratio  goal`);
  row('INVITE at kamailio', 'invite', (o) => `ours <= 5 ms: ${o.median <= 5 ? 'met' : 'not met'}`);
  const within = (o, b) => `<= 1.5: ${o.median / b.median <= 1.5 ? 'met' : 'not met'}`;
  row('200 answer at kamailio', 'answer', within);
  row('established (stream / event)', 'established', within);
}

main().then(() => process.exit(0), (e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});
