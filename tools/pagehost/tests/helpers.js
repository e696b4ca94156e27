'use strict';
// Fixtures shared by the page-host tests.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { stopAndRemove, toolEnv } = require('../call/processes');

// Waits (bounded) for a condition that another thread or process makes true.
async function until(condition, { tries = 400, stepMs = 25 } = {}) {
  for (let i = 0; i < tries; ++i) {
    if (condition()) return;
    await new Promise((resolve) => setTimeout(resolve, stepMs));
  }
  throw new Error('condition not reached');
}

// Starts Xvfb on a free display, with extra server arguments and a screen size, and points
// DISPLAY at it.
async function startXvfb(extra = [], size = '640x480') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-xvfb-'));
  const displayFile = path.join(dir, 'display');
  const fd = fs.openSync(displayFile, 'w');
  const log = fs.openSync(path.join(dir, 'xvfb.log'), 'w');
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset', ...extra], {
    stdio: ['ignore', 'ignore', log, fd], env: toolEnv(),
  });
  fs.closeSync(fd);
  fs.closeSync(log);
  try {
    await until(() => fs.readFileSync(displayFile, 'utf8').trim() !== '');
  } catch (e) {
    // A server still starting would keep this process alive until the test's time limit.
    const said = fs.readFileSync(path.join(dir, 'xvfb.log'), 'utf8').trim();
    await stopAndRemove([child], dir);
    throw new Error(`Xvfb gave no display within the wait (exit ${child.exitCode}, signal ${child.signalCode}): ${said}`);
  }
  const previous = process.env.DISPLAY;
  process.env.DISPLAY = ':' + fs.readFileSync(displayFile, 'utf8').trim();
  return {
    display: process.env.DISPLAY,
    stop() {
      if (previous === undefined) delete process.env.DISPLAY;
      else process.env.DISPLAY = previous;
      return stopAndRemove([child], dir);
    },
  };
}
startXvfb.available = () => spawnSync('sh', ['-c', 'command -v Xvfb']).status === 0;

module.exports = { until, startXvfb };
