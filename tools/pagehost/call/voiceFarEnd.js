'use strict';
// The far end of a call whose audio the voice library runs: the fake audio server
// (kst_fake_audio_server from KST_FAKE_AUDIO_SERVER, in echo mode with protocol 6) on a UDP
// port of its own, and sipp on TCP 5060 answering the call with an audio line on that port.
// With `codec` the line offers the library's codec (payload type 121, "OVC-2"); without it
// PCMU. sipp answers every INFO, OPTIONS (our keep-alive, every 10 s of a call) and re-INVITE
// until the BYE; messages() is its message log, setLoss switches the server's loss.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { waitListening } = require('./peers');
const { stopAndRemove } = require('./processes');

function ok(extra = '') {
  return `  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
${extra}Content-Length: 0

]]></send>
`;
}

function answer(port, codec, version, tag) {
  const audio = codec ? `m=audio ${port} RTP/AVP 121\na=rtpmap:121 OVC-2/8000` : `m=audio ${port} RTP/AVP 0\na=rtpmap:0 PCMU/8000`;
  return `  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]${tag ? ';tag=[pid]far' : ''}
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=tcp>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=far 1 ${version} IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
${audio}
a=sendrecv
m=video 0 RTP/AVP 96
a=rtpmap:96 H264/90000
m=video 0 RTP/AVP 96
a=rtpmap:96 H264/90000
]]></send>
  <recv request="ACK"/>
`;
}

function scenario(port, codec) {
  return `<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="voice far end">
  <recv request="INVITE"/>
${answer(port, codec, 1, true)}  <label id="1"/>
  <recv request="INFO" optional="true" next="2"/>
  <recv request="OPTIONS" optional="true" next="2"/>
  <recv request="INVITE" optional="true" next="3"/>
  <recv request="BYE" next="4"/>
  <label id="2"/>
${ok()}  <nop next="1"/>
  <label id="3"/>
${answer(port, codec, 2, false)}  <nop next="1"/>
  <label id="4"/>
${ok()}</scenario>
`;
}

async function startVoiceFarEnd(dir, { codec = true } = {}) {
  const logs = { server: '', sipp: '' };
  const server = spawn(process.env.KST_FAKE_AUDIO_SERVER, ['--echo', '--protocols', '6'],
    { cwd: dir, stdio: ['pipe', 'pipe', 'pipe'] });
  server.stdout.on('data', (d) => { logs.server += d; });
  server.stderr.on('data', (d) => { logs.server += d; });
  const children = [server];
  const stop = () => stopAndRemove(children);
  let port;
  for (let i = 0; i < 400 && port === undefined; ++i) {
    const m = /listening (\d+)/.exec(logs.server);
    if (m) port = Number(m[1]);
    else await new Promise((resolve) => setTimeout(resolve, 25));
  }
  if (port === undefined) {
    await stop();
    throw new Error(`the fake audio server did not start: ${logs.server}`);
  }
  fs.writeFileSync(path.join(dir, 'scenario.xml'), scenario(port, codec));
  const messages = path.join(dir, 'sipp-messages.log');
  const sipp = spawn('sipp', ['-sf', path.join(dir, 'scenario.xml'), '-t', 't1', '-i', '127.0.0.1', '-p', '5060',
    '-m', '1', '-nostdin', '-timeout', '240s', '-timeout_error', '-trace_msg', '-message_file', messages],
  { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  sipp.stdout.on('data', (d) => { logs.sipp += d; });
  sipp.stderr.on('data', (d) => { logs.sipp += d; });
  children.push(sipp);
  if (!(await waitListening(5060))) {
    await stop();
    throw new Error(`sipp did not start: ${logs.sipp}`);
  }
  const read = () => (fs.existsSync(messages) ? fs.readFileSync(messages, 'utf8') : '');
  // Switches the server's loss while the call runs: `name` is downlinkLossEvery or
  // uplinkLossEvery, every `every`-th audio frame lost (0 ends the loss); resolves once the
  // server has taken it.
  const setLoss = async (name, every) => {
    const done = `set ${name} ${every}\n`;
    const from = logs.server.length;
    server.stdin.write(`${name} ${every}\n`);
    for (let i = 0; i < 200; ++i) {
      if (logs.server.indexOf(done, from) >= 0) return;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    throw new Error(`the fake audio server did not take ${name} ${every}: ${logs.server}`);
  };
  return { port, logs, sipp, stop, messages: read, setLoss };
}

module.exports = { startVoiceFarEnd };
