'use strict';
// The far end of a meeting call on loopback: kamailio on port 5060 (UDP and TCP) relaying new
// calls to baresip, which answers them. Port 5060 is fixed by the plug-in's request URI, so
// callers run in a network namespace of their own (tests/peers/in_netns).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { stopAndRemove, toolEnv } = require('./processes');

const KAMAILIO_MODULES = ['kex', 'corex', 'tm', 'sl', 'rr', 'pv', 'maxfwd', 'textops', 'siputils', 'xlog', 'sanity'];

// With `stamps`, each request's and reply's arrival is also logged with the wall clock
// ("AT INVITE 1702549200.123456", "AT REPLY 200 INVITE 1702549200.234567"), for the call
// set-up bench.
function kamailioConfig(target, stamps = false) {
  return [
    '#!KAMAILIO', 'debug=2', 'log_stderror=yes', 'children=2', 'tcp_children=2', 'auto_aliases=no',
    'listen=udp:127.0.0.1:5060', 'listen=tcp:127.0.0.1:5060',
    'mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"',
    ...KAMAILIO_MODULES.map((m) => `loadmodule "${m}.so"`),
    'request_route {',
    '  xlog("L_ERR", "REQ $rm RURI=<$ru> XUA=<$hdr(X-User-Agent)> XPI=<$hdr(X-Proxy-Info)> BODY=<$rb>\\n");',
    ...(stamps ? ['  xlog("L_ERR", "AT $rm $TV(Sn)\\n");'] : []),
    '  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483","Too Many Hops"); exit; }',
    '  if (has_totag()) {',
    '    if (loose_route()) { t_relay(); exit; }',
    '    if (is_method("ACK")) { if (t_check_trans()) { t_relay(); } exit; }',
    '    sl_send_reply("404","Not here"); exit;',
    '  }',
    '  if (is_method("CANCEL")) { if (t_check_trans()) { t_relay(); } exit; }',
    '  t_check_trans();',
    '  record_route();',
    `  $du = "${target}";`,
    '  if (!t_relay()) { sl_reply_error(); }',
    '}',
    ...(stamps ? ['onreply_route {', '  xlog("L_ERR", "AT REPLY $rs $rm $TV(Sn)\\n");', '}'] : []),
    '',
  ].join('\n');
}

// With recordDir, baresip also writes what it decodes there (sndfile's dec-*.wav). It sends
// `source` (its audio source module and argument).
function baresipConfig(port, recordDir, source) {
  return [
    'poll_method\tepoll', `sip_listen\t127.0.0.1:${port}`, 'net_interface\t127.0.0.1',
    'audio_player\taufile,/dev/null', `audio_source\t${source}`, 'ausrc_srate\t48000', 'ausrc_channels\t2',
    'audio_alert\taufile,/dev/null', 'rtp_ports\t30000-30019', 'module_path\t/usr/lib/baresip/modules',
    'module\tg711.so', 'module\topus.so', 'module\tausine.so', 'module\taufile.so', 'module_tmp\tuuid.so',
    'module_tmp\taccount.so', 'module_app\tmenu.so',
    ...(recordDir ? [`snd_path\t${recordDir}`, 'module\tsndfile.so'] : []), '',
  ].join('\n');
}

// A far end with video: fakevideo's red, green and blue thirds at 352x288 sent in VP8, what
// it receives dropped, and its pictures saved on command (snapshot_send, snapshot_recv)
// through the control socket on ctrlPort.
const BARESIP_VIDEO_SIZE = [352, 288];
function baresipVideoConfig(ctrlPort) {
  return [
    'rtcp_mux\tno', 'video_source\tfakevideo,nil', 'video_display\tfakevideo,nil',
    `video_size\t${BARESIP_VIDEO_SIZE.join('x')}`, 'video_bitrate\t300000', 'video_fps\t15',
    'module\tfakevideo.so', 'module\tvp8.so', 'module\tsnapshot.so', 'module_app\tctrl_tcp.so',
    `ctrl_tcp_listen\t127.0.0.1:${ctrlPort}`, '',
  ].join('\n');
}

// One command to baresip's control socket (netstring-framed JSON); resolves with its answer.
function baresipCommand(ctrlPort, command, params) {
  return new Promise((resolve, reject) => {
    const json = JSON.stringify({ command, params, token: 't1' });
    const socket = net.connect(ctrlPort, '127.0.0.1');
    let answer = '';
    socket.setTimeout(10000, () => socket.destroy(new Error(`baresip did not answer ${command}`)));
    socket.once('connect', () => socket.write(`${Buffer.byteLength(json)}:${json},`));
    socket.on('data', (d) => {
      answer += d;
      if (answer.endsWith(',')) socket.end();
    });
    socket.once('close', () => resolve(answer));
    socket.once('error', reject);
  });
}

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function waitListening(port) {
  for (let i = 0; i < 200; ++i) {
    if (await listening(port)) return true;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return false;
}

// Starts baresip and kamailio in a scratch folder; stop() ends both and removes the folder.
// baresip offers the one audio codec `codec` (its name for it) and plays 440 Hz, or the WAV
// file `play`; with `record` it keeps what it decodes in dir/recorded. With video, baresip
// also sends and receives VP8 video and answers control commands (command(name, params)); dir
// is the scratch folder.
async function startMeetingPeers({ video = false, codec = 'pcmu', record = false, play = '', stamps = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-call-'));
  const bobPort = 5070;
  const ctrlPort = 5080;
  fs.mkdirSync(path.join(dir, 'bob'));
  fs.mkdirSync(path.join(dir, 'run'));
  if (record) fs.mkdirSync(path.join(dir, 'recorded'));
  fs.writeFileSync(path.join(dir, 'bob', 'config'),
    baresipConfig(bobPort, record && path.join(dir, 'recorded'), play ? `aufile,${play}` : 'ausine,440') +
    (video ? baresipVideoConfig(ctrlPort) : ''));
  fs.writeFileSync(path.join(dir, 'bob', 'accounts'),
    `<sip:bob@127.0.0.1:${bobPort};transport=tcp>;regint=0;answermode=auto;audio_codecs=${codec}` +
    `${video ? ';video_codecs=vp8' : ''}\n`);
  fs.writeFileSync(path.join(dir, 'bob', 'contacts'), '');
  fs.writeFileSync(path.join(dir, 'kamailio.cfg'), kamailioConfig(`sip:127.0.0.1:${bobPort};transport=tcp`, stamps));
  const logs = { baresip: '', kamailio: '' };
  const run = (name, args) => {
    const child = spawn(name, args, { cwd: dir, env: toolEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => { logs[name] += d; });
    child.stderr.on('data', (d) => { logs[name] += d; });
    return child;
  };
  const children = [
    run('baresip', ['-4', '-f', path.join(dir, 'bob')]),
    run('kamailio', ['-f', path.join(dir, 'kamailio.cfg'), '-DD', '-E', '-m', '64', '-M', '8', '-Y', path.join(dir, 'run'),
      '-P', path.join(dir, 'run', 'kamailio.pid'), '-w', dir]),
  ];
  const stop = () => stopAndRemove(children, dir);
  if (!(await waitListening(bobPort)) || !(await waitListening(5060)) || (video && !(await waitListening(ctrlPort)))) {
    await stop();
    throw new Error(`the far end did not start:\n${logs.baresip}\n${logs.kamailio}`);
  }
  return { logs, stop, dir, command: (name, params = '') => baresipCommand(ctrlPort, name, params) };
}

// A far end of our own call layer (kst_far_end, tests/peers/README, from KST_FAR_END) behind
// kamailio on port 5060, answering the content line too. Lines given to rdc() go out as its
// remote-control input on that line; status() reads its status file. `farEndArgs`: further
// switches of its own (such as "--screen-codec").
async function startFarEndPeers({ farEndArgs = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-far-'));
  const farPort = 5070;
  fs.mkdirSync(path.join(dir, 'run'));
  fs.writeFileSync(path.join(dir, 'kamailio.cfg'), kamailioConfig(`sip:127.0.0.1:${farPort};transport=tcp`));
  const rdcFile = path.join(dir, 'far_end.rdc');
  const statusFile = path.join(dir, 'far_end.status');
  const logs = { far_end: '', kamailio: '' };
  const run = (name, file, args) => {
    const child = spawn(file, args, { cwd: dir, env: toolEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => { logs[name] += d; });
    child.stderr.on('data', (d) => { logs[name] += d; });
    return child;
  };
  const farEnd = run('far_end', process.env.KST_FAR_END, ['--port', String(farPort), '--status', statusFile, '--content',
    '--rdc-input', rdcFile, ...farEndArgs]);
  // Nothing is read from the far end once a test stops it, and a sanitizer-built far end still
  // busy with the call's last re-offer took 2-4 s (once 15 s) on two loaded cores to end on SIGTERM.
  farEnd.stopSignal = 'SIGKILL';
  const children = [
    farEnd,
    run('kamailio', 'kamailio', ['-f', path.join(dir, 'kamailio.cfg'), '-DD', '-E', '-m', '64', '-M', '8', '-Y',
      path.join(dir, 'run'), '-P', path.join(dir, 'run', 'kamailio.pid'), '-w', dir]),
  ];
  const stop = () => stopAndRemove(children, dir);
  if (!(await waitListening(farPort)) || !(await waitListening(5060))) {
    await stop();
    throw new Error(`the far end did not start:\n${logs.far_end}\n${logs.kamailio}`);
  }
  const status = () => {
    const out = {};
    let text = '';
    try {
      text = fs.readFileSync(statusFile, 'utf8');
    } catch {
      return out;
    }
    for (const line of text.split('\n')) {
      if (line.startsWith('--- ')) break;
      const space = line.indexOf(' ');
      if (space > 0) out[line.slice(0, space)] = line.slice(space + 1);
    }
    return out;
  };
  return { logs, stop, dir, status, rdc: (lines) => fs.appendFileSync(rdcFile, lines) };
}

module.exports = { startMeetingPeers, startFarEndPeers, waitListening, baresipConfig, BARESIP_VIDEO_SIZE };
