'use strict';
// Fixtures shared by the page-host tests.
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { exited, stopAndRemove, toolEnv } = require('../call/processes');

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
  const log = fs.openSync(path.join(dir, 'xvfb.log'), 'w');
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset', ...extra], {
    stdio: ['ignore', 'ignore', log, 'pipe'], env: toolEnv(),
  });
  fs.closeSync(log);
  // The server writes its display number once it accepts connections, and closes the pipe if it
  // dies first. A fixed wait here failed on loaded machines where starting took over ten seconds.
  let failedToStart = false;
  const number = await new Promise((resolve) => {
    let said = '';
    child.once('error', () => {
      failedToStart = true;
      resolve('');
    });
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (chunk) => {
      said += chunk;
      if (said.includes('\n')) resolve(said.trim());
    });
    child.stdio[3].on('close', () => resolve(said.trim()));
  });
  child.stdio[3].destroy();
  if (!/^[0-9]+$/.test(number)) {
    if (!failedToStart) await exited(child);
    const said = fs.readFileSync(path.join(dir, 'xvfb.log'), 'utf8').trim();
    const status = `exit ${child.exitCode}, signal ${child.signalCode}`;
    await stopAndRemove([child], dir);
    throw new Error(`Xvfb gave no display (${status}): ${said}`);
  }
  const previous = process.env.DISPLAY;
  process.env.DISPLAY = ':' + number;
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

// Every file under the folder whose name ends with `suffix`.
function findFiles(folder, suffix) {
  const out = [];
  if (!fs.existsSync(folder)) return out;
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) out.push(...findFiles(full, suffix));
    else if (entry.name.endsWith(suffix)) out.push(full);
  }
  return out;
}

// The plug-in's log files as text: raw RSA blocks, each text up to its first zero byte, read
// with the private half of the build's default log key (KST_LOG_KEY_HEADER).
function pluginLog() {
  const header = fs.readFileSync(process.env.KST_LOG_KEY_HEADER, 'utf8');
  const key = crypto.createPrivateKey(/R"pem\(([\s\S]*?)\)pem"/.exec(header)[1]);
  const size = key.asymmetricKeyDetails.modulusLength / 8;
  let text = '';
  for (const file of findFiles(process.env.XDG_DATA_HOME || '', '.log')) {
    const bytes = fs.readFileSync(file);
    for (let at = 0; at + size <= bytes.length; at += size) {
      const block = crypto.privateDecrypt({ key, padding: crypto.constants.RSA_NO_PADDING }, bytes.subarray(at, at + size));
      let from = 0;
      while (from < block.length && block[from] === 0) ++from;
      const end = block.indexOf(0, from);
      text += block.subarray(from, end < 0 ? block.length : end).toString('latin1');
    }
  }
  return text;
}

module.exports = { until, startXvfb, findFiles, pluginLog };
