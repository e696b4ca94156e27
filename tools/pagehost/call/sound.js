// A private sound server for a page's call: null sinks "vsink" (the speaker) and "vsrc" (whose
// monitor is the microphone), both the defaults.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { stopAndRemove } = require('./processes');

// Starts the server with its files in `dir` and points this process (and so the plug-in, which
// connects once) at it. client(args) runs a sound tool on it; stop() ends the server.
async function startSoundServer(dir) {
  fs.mkdirSync(path.join(dir, 'home'));
  fs.mkdirSync(path.join(dir, 'runtime'), { mode: 0o700 });
  const socket = path.join(dir, 'runtime', 'native');
  fs.writeFileSync(path.join(dir, 'heard.pa'), [
    'load-module module-null-sink sink_name=vsink sink_properties=device.description=VirtualSink',
    'load-module module-null-sink sink_name=vsrc sink_properties=device.description=VirtualSource',
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    'set-default-sink vsink', 'set-default-source vsrc.monitor', ''].join('\n'));
  const env = { ...process.env, HOME: path.join(dir, 'home'), XDG_RUNTIME_DIR: path.join(dir, 'runtime') };
  delete env.LD_PRELOAD;
  const daemon = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
    '-F', path.join(dir, 'heard.pa'), '--log-target=stderr', '--log-level=0'], { env, stdio: 'ignore' });
  env.PULSE_SERVER = `unix:${socket}`;
  for (let i = 0; spawnSync('pactl', ['info'], { env }).status !== 0; ++i) {
    if (i === 800) {
      await stopAndRemove([daemon]);
      throw new Error('no answer: the sound server');
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  process.env.PULSE_SERVER = env.PULSE_SERVER;
  const client = (args) => spawn(args[0], args.slice(1), { env, stdio: 'ignore' });
  return { env, client, stop: () => stopAndRemove([daemon]) };
}

module.exports = { startSoundServer };
