'use strict';
// Windows of one colour on the monitor RIGHT of the share tests' X server (1280x480, RandR
// monitors LEFT and RIGHT), and where their colours land in a picture of RIGHT at any size.
const { spawn } = require('node:child_process');
const { colourAt } = require('./videoCall');

const SCREEN_SHARE_ID = '{7306149c-b8c7-4227-9946-6d6316edc64f}';
const RIGHT = { x: 640, y: 0, width: 640, height: 480 };
// At screen coordinates.
const FIXTURES = [
  { colour: 'E02020', x: 700, y: 40, width: 240, height: 180 },
  { colour: '2040E0', x: 1000, y: 240, width: 220, height: 200 },
  { colour: '20C040', x: 680, y: 300, width: 160, height: 140 },
];

function startFixture({ colour, x, y, width, height }, i) {
  const child = spawn(process.env.KST_X11_TARGET, ['--class', 'KstFixture', '--title', `fixture ${i}`, '--colour',
    colour, '--at', `${x},${y},${width},${height}`, '--ping', 'none'], { stdio: ['pipe', 'pipe', 'ignore'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  return child;
}
const startFixtures = () => FIXTURES.map(startFixture);

// A small window of a program of its own that steps to and fro in RIGHT's top right corner, clear
// of the fixtures: a still screen gives the duplication one frame only, and a far end shows a
// frame once the next one arrives, so without it the first picture waited seconds for whatever
// came next.
const TICKER = { colour: '808080', x: 1200, y: 20, width: 40, height: 40 };
function startTicker() {
  const child = startFixture(TICKER, 'ticker');
  let step = 0;
  child.timer = setInterval(() => {
    if (child.output.includes('ready') && child.stdin.writable) child.stdin.write(`move ${TICKER.x + (step ^= 20)} ${TICKER.y}\n`);
  }, 200);
  child.once('exit', () => clearInterval(child.timer));
  return child;
}
const fixturesReady = (fixtures) => fixtures.every((f) => f.output.includes('ready'));

// The middle of each fixture window in a picture of RIGHT scaled to the picture's size.
function fixtureColours(image) {
  return FIXTURES.map((f) => colourAt(image,
    Math.round(((f.x + f.width / 2 - RIGHT.x) * image.width) / RIGHT.width),
    Math.round(((f.y + f.height / 2 - RIGHT.y) * image.height) / RIGHT.height), 3));
}
const hex = (c) => [0, 2, 4].map((i) => parseInt(c.slice(i, i + 2), 16));
const off = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));
const wantedColours = () => FIXTURES.map((f) => hex(f.colour));
// Each fixture's colour is within `limit` of its own at its place.
const showsFixtures = (colours, limit) => colours.every((c, i) => off(c, hex(FIXTURES[i].colour)) <= limit);

// RIGHT as the page's screen list names it: presentationStart2 takes the listed name with the id.
async function rightScreen(main, until) {
  let screens;
  main.enumerateScreenDevices((list) => { screens = list; }, 160, 90);
  await until(() => screens !== undefined, 'the screen list');
  const right = screens.find((s) => s.id === `${SCREEN_SHARE_ID}\\1`);
  if (!right) throw new Error(`RIGHT is not listed: ${JSON.stringify(screens.map((s) => [s.name, s.id]))}`);
  return right;
}

module.exports = { SCREEN_SHARE_ID, RIGHT, startFixtures, startTicker, fixturesReady, fixtureColours, wantedColours,
  showsFixtures, rightScreen };
