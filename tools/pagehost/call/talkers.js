'use strict';
// Two synthesized talkers for calls that are listened to: ours on the microphone, talking
// throughout, and the far end's, talking in blocks with silences between them so that both
// single and double talk occur. espeak-ng speaks, sox shapes the files.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { toolEnv } = require('./processes');

const NEAR_TEXT = 'The quick brown fox jumps over the lazy dog, while seven bright swans glide across the ' +
  'quiet lake. Please remember to bring the maps, the water and the spare batteries before we leave at ' +
  'dawn tomorrow. Numbers matter too: forty two, nineteen, three hundred and six. She sells sea shells ' +
  'by the sea shore, and the shells she sells are surely sea shells.';
const FAR_TEXT = 'Good morning everyone, can you hear me clearly? I would like to go over the plan for ' +
  'the next quarter, starting with the budget and then the hiring. After that we can take questions ' +
  'from the team, and we will finish with a short summary of the decisions.';

// The far talker talks for FAR_BLOCK_S, is silent for FAR_BLOCK_S, and so on, starting silent.
const FAR_BLOCK_S = 3;

function run(args) {
  const r = spawnSync(args[0], args.slice(1), { encoding: 'utf8', env: toolEnv() });
  if (r.status !== 0) throw new Error(`${args.join(' ')}: ${r.stderr || r.error}`);
  return r;
}

// Speech of `text` in `voice`, as 16 kHz mono s16le, peak at -6 dBFS, without leading or
// trailing silence.
function speak(dir, name, voice, pitch, text) {
  const wav = path.join(dir, `${name}-espeak.wav`);
  run(['espeak-ng', '-v', voice, '-p', String(pitch), '-s', '150', '-w', wav, text]);
  const raw = path.join(dir, `${name}-speech.raw`);
  run(['sox', wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', raw,
    'silence', '1', '0.02', '0.5%', 'reverse', 'silence', '1', '0.02', '0.5%', 'reverse', 'gain', '-n', '-6']);
  const b = fs.readFileSync(raw);
  return Int16Array.from({ length: b.length / 2 }, (_, i) => b.readInt16LE(2 * i));
}

function writeRaw(file, samples) {
  const b = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => b.writeInt16LE(v, 2 * i));
  fs.writeFileSync(file, b);
}

// Writes into `dir`:
// - near.raw: our talker, 16 kHz mono s16le, `seconds` long (the speech repeated);
// - far.raw: the far talker at 16 kHz, `seconds` long, in blocks (silent when `farTalks` is false);
// - far.wav: the same at 48 kHz stereo, for baresip to send.
// Returns the clean signals at 16 kHz and the far talker's blocks ([from, to) in seconds).
function writeTalkers(dir, seconds, farTalks = true) {
  const RATE = 16000;
  const nearSpeech = speak(dir, 'near', 'en-us', 40, NEAR_TEXT);
  const farSpeech = speak(dir, 'far', 'en-gb+f3', 60, FAR_TEXT);
  const near = new Int16Array(RATE * seconds);
  for (let i = 0; i < near.length; ++i) near[i] = nearSpeech[i % nearSpeech.length];
  const far = new Int16Array(RATE * seconds);
  const blocks = [];
  let spoken = 0;
  for (let from = FAR_BLOCK_S; farTalks && from < seconds; from += 2 * FAR_BLOCK_S) {
    const to = Math.min(seconds, from + FAR_BLOCK_S);
    blocks.push([from, to]);
    for (let i = from * RATE; i < to * RATE; ++i) far[i] = farSpeech[spoken++ % farSpeech.length];
  }
  writeRaw(path.join(dir, 'near.raw'), near);
  writeRaw(path.join(dir, 'far.raw'), far);
  run(['sox', '-t', 'raw', '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', path.join(dir, 'far.raw'),
    '-r', '48000', '-c', '2', path.join(dir, 'far.wav')]);
  return { near, far, blocks, rate: RATE };
}

module.exports = { writeTalkers, FAR_BLOCK_S };
