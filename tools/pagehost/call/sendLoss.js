'use strict';
// Our video under loss with delay-based management off: an nft rule drops 10 % of the video
// packets we send to baresip, and the send-rate controller's "Updating bandwidth" lines are
// read from the stack's log while the rule stands and after it is gone. For the whole call our
// sender reports reach baresip late, so the round trip read from its receiver reports is a
// link's and not the scheduler's.
const { execFileSync, spawn } = require('node:child_process');
const path = require('node:path');
const { toolEnv } = require('./processes');

// baresip picks each stream's RTP port at random within its range, so the rule tells our video
// from our audio by size: a 20 ms audio packet stays well under 400 bytes, most video packets
// are larger.
const BARESIP_RTP_PORTS = '30000-30019';
const VIDEO_ABOVE = '400';
const UPDATE = /Updating bandwidth from (\d+) to (\d+) loss is ([\d.]+) rtt is (\d+) TFRC rate is (-?\d+)/;
// A decrease is dropped while the TFRC rate of the reported loss lies above it. Over the bare
// loopback the round trip read 0-20 ms, as the scheduler had it, and from 1 ms on the TFRC rate
// (0.3-10 Mbit/s at the losses reported) dropped most decreases: how many came in a minute
// followed the machine's load. At 150 ms and any loss above the 2 % threshold it stays under
// 180 kbit/s for packets of 450 bytes (ours average 330-450), below the rates seen here.
const DELAY_MS = 150;
// Sender reports (RTCP packet type 200, the second byte of the UDP payload) to baresip's ports
// go to this queue, where holdQueue.py keeps each DELAY_MS: this kernel has neither netem nor
// nft's queue statement, so an iptables rule queues them.
const QUEUE = '7';

function updates(hooks) {
  return hooks.stackLogLines('Updating bandwidth from').map((line) => {
    const m = UPDATE.exec(line);
    return m && { from: Number(m[1]), to: Number(m[2]), loss: Number(m[3]), rtt: Number(m[4]), tfrc: Number(m[5]) };
  }).filter(Boolean);
}

function nft(...args) {
  return execFileSync('nft', args, { stdio: ['ignore', 'pipe', 'pipe'], env: toolEnv() }).toString();
}

function holdSenderReports() {
  const held = { bound: false, exit: null, stderr: '' };
  held.process = spawn('python3', [path.join(__dirname, 'holdQueue.py'), QUEUE, String(DELAY_MS)],
    { stdio: ['ignore', 'pipe', 'pipe'], env: toolEnv() });
  held.process.stdout.on('data', (d) => { held.bound ||= String(d).includes('bound'); });
  held.process.stderr.on('data', (d) => { held.stderr += d; });
  held.process.on('exit', (code) => { held.exit = code; });
  process.on('exit', () => held.process.kill());
  execFileSync('iptables', ['-t', 'mangle', '-A', 'OUTPUT', '-p', 'udp', '--dport', BARESIP_RTP_PORTS.replace('-', ':'),
    '-m', 'u32', '--u32', '0>>22&0x3C@8>>16&0xFF=200', '-j', 'NFQUEUE', '--queue-num', QUEUE],
  { stdio: ['ignore', 'pipe', 'pipe'], env: toolEnv() });
  return held;
}

function sendLossScenario(hooks, until) {
  let held;
  return {
    // The pictures are the video call's checks, not these.
    pictures: false,
    beforeCall(main, seen) {
      seen.delayOff = main.setDelayBandwidth(false);
      held = holdSenderReports();
      seen.delayMs = DELAY_MS;
    },
    async duringCall(main, seen) {
      await until(() => held.bound || held.exit !== null, 'the sender reports held');
      if (!held.bound) throw new Error(`holdQueue.py: ${held.stderr}`);
      hooks.watchStackLog();
      nft('add', 'table', 'inet', 'kstloss');
      nft('add', 'chain', 'inet', 'kstloss', 'out', '{ type filter hook output priority 0; }');
      nft('add', 'rule', 'inet', 'kstloss', 'out', 'udp', 'dport', BARESIP_RTP_PORTS, 'udp', 'length', 'gt', VIDEO_ABOVE,
        'numgen', 'random', 'mod', '100', '<', '10', 'counter', 'drop');
      try {
        await until(() => updates(hooks).filter((u) => u.to < u.from).length >= 3,
          () => `three decreases; the rate controller said:\n${hooks.stackLogLines('BwMgr').join('\n')}`, 2400);
      } finally {
        seen.dropRule = nft('list', 'table', 'inet', 'kstloss');
        nft('delete', 'table', 'inet', 'kstloss');
      }
      seen.underLoss = updates(hooks);
      const before = seen.underLoss.length;
      await until(() => updates(hooks).slice(before).some((u) => u.to > u.from),
        () => `an increase after the rule; the rate controller said:\n${hooks.stackLogLines('BwMgr').join('\n')}`, 2400);
      seen.afterLoss = updates(hooks).slice(before);
    },
  };
}

module.exports = { sendLossScenario };
