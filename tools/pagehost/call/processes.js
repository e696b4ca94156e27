// Child processes of the page host's peers and fixtures.
'use strict';

const fs = require('node:fs');

// Resolves once the child has exited (at once if it already has).
function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', resolve);
  });
}

// Stops the children (each by its stopSignal, SIGTERM unless set) and, once they have gone (they
// write into `dir` until then), removes `dir`.
async function stopAndRemove(children, dir) {
  for (const child of children) child.kill(child.stopSignal);
  await Promise.all(children.map(exited));
  if (dir) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
}

// Runs a page's script in its own child process: what it saw goes out as the last line of
// stdout, a failure's stack to stderr, and the exit status says which.
function runPage(script) {
  script().then(
    (seen) => {
      process.stdout.write(`\n${JSON.stringify(seen)}\n`);
      process.exit(0);
    },
    (e) => {
      process.stderr.write(`${e.stack}\n`);
      process.exit(1);
    });
}

// The environment for outside programs (peers, X and sound tools): that of this process without
// the sanitizer runtimes a sanitizer build of the plug-in needs preloaded into node. Under them
// every program starts and allocates several times slower, and on two loaded cores a page's poll
// that starts one took a second.
function toolEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  delete env.LD_PRELOAD;
  return env;
}

module.exports = { exited, stopAndRemove, runPage, toolEnv };
