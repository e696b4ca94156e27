'use strict';
// Our video under loss with delay-based management off: an nft rule drops 10 % of the video
// packets we send to baresip, and the send-rate controller's "Updating bandwidth" lines are
// read from the stack's log while the rule stands and after it is gone.
const { execFileSync } = require('node:child_process');
const { toolEnv } = require('./processes');

// baresip picks each stream's RTP port at random within its range, so the rule tells our video
// from our audio by size: a 20 ms audio packet stays well under 400 bytes, most video packets
// are larger.
const BARESIP_RTP_PORTS = '30000-30019';
const VIDEO_ABOVE = '400';
const UPDATE = /Updating bandwidth from (\d+) to (\d+) loss is ([\d.]+)/;

function updates(hooks) {
  return hooks.stackLogLines('Updating bandwidth from').map((line) => {
    const m = UPDATE.exec(line);
    return m && { from: Number(m[1]), to: Number(m[2]), loss: Number(m[3]) };
  }).filter(Boolean);
}

function nft(...args) {
  return execFileSync('nft', args, { stdio: ['ignore', 'pipe', 'pipe'], env: toolEnv() }).toString();
}

function sendLossScenario(hooks, until) {
  return {
    // The pictures are the video call's checks, not these.
    pictures: false,
    beforeCall(main, seen) {
      seen.delayOff = main.setDelayBandwidth(false);
    },
    async duringCall(main, seen) {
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
