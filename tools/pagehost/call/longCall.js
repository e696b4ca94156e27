'use strict';
// A 10-minute video call: the call's periodic jobs are counted off the stack's log, and the
// process's open descriptors at minute 2 are compared with those at minute 10.
const fs = require('node:fs');

const count = (hooks, text) => hooks.stackLogLines(text).length;
const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;

function longCallScenario(hooks, until) {
  return {
    async duringCall(main, seen) {
      hooks.watchStackLog();
      // The keep-alive goes every 10 s: its 12th and 60th mark minutes 2 and 10.
      const options = () => count(hooks, 'Sending OPTIONS message');
      await until(() => options() >= 12, 'minute 2', 130 * 40);
      seen.minute2 = { descriptors: openDescriptors(), callStats: count(hooks, 'VIDEO SEND BW') };
      await until(() => options() >= 60, 'minute 10', 500 * 40);
      seen.minute10 = { descriptors: openDescriptors(), callStats: count(hooks, 'VIDEO SEND BW'), options: options() };
    },
  };
}

module.exports = { longCallScenario };
