'use strict';
// A video tile on a page: the call's remote stream is bound to the tile through the peer
// connection, pictures decoded by the plug-in's VP8 decoder reach the renderer the call manager
// was handed, and the tile's window shows them; then the call withdraws the stream.
// Run by a copy of node signed at build time (the tile serves only a signed host program). The
// tile also makes the browser lay its page out again (resizeBrowser) and shows the presenter
// widget the page asks for.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startXvfb } = require('./helpers');

// What the page sees on an X server started with serverArgs. Each server gets a page host of
// its own: the page's thread keeps its display connection for its life, as a browser's does.
async function callOnTile(serverArgs) {
  const xvfb = await startXvfb(serverArgs);
  try {
    const out = execFileSync(process.execPath, [path.join(__dirname, 'fixtures', 'tileCallPage.js')],
      { stdio: ['ignore', 'pipe', 'inherit'] }).toString();
    return JSON.parse(out.trim().split('\n').pop());
  } finally {
    await xvfb.stop();
  }
}

const expected = (renderType) => ({
  callManager: true,
  handle: true,
  addUnknownTile: 3,  // a number no tile gave binds nothing
  add: 0,
  delivered: true,  // the call manager holds the tile's renderer
  differing: 0,  // pixels off the converted, scaled picture by more than 3
  sizes: [[640, 360]],
  renderType,
  removed: ['remoteMediaStream'],
  remoteStreams: 0,
  addAfterRelease: 3,
});

const noXvfb = { skip: !startXvfb.available() };

test('decoded video of the call reaches the tile on the shared-memory layer', noXvfb, async () => {
  assert.deepStrictEqual(await callOnTile([]), expected(2));
});

test('without MIT-SHM the same pictures arrive through the GDI layer', noXvfb, async () => {
  assert.deepStrictEqual(await callOnTile(['-extension', 'MIT-SHM']), expected(1));
});

test('resizeBrowser makes the page\'s window 20 pixels shorter and then gives its size back', noXvfb, async () => {
  const xvfb = await startXvfb([]);
  try {
    const out = execFileSync(process.execPath, [path.join(__dirname, 'fixtures', 'resizeBrowserPage.js')],
      { stdio: ['ignore', 'pipe', 'inherit'] }).toString();
    assert.deepStrictEqual(JSON.parse(out.trim().split('\n').pop()), {
      before: [40, 30, 320, 180],
      sizes: [[320, 160], [320, 180]],
      after: [40, 30, 320, 180],
      windowless: 'resizeBrowser needs the tile\'s own window',
    });
  } finally {
    await xvfb.stop();
  }
});

test('the page\'s presenter widget takes its size, minimises to its bar, and draws the tile\'s pictures', noXvfb, async () => {
  const xvfb = await startXvfb([]);
  try {
    const out = execFileSync(process.execPath, [path.join(__dirname, 'fixtures', 'widgetPage.js')],
      { stdio: ['ignore', 'pipe', 'inherit'] }).toString();
    const seen = JSON.parse(out.trim().split('\n').pop());
    assert.deepStrictEqual(seen.shown, { x: 100, y: 150, width: 480, height: 270 });
    assert.deepStrictEqual(seen.window, [100, 150, 480, 270]);
    // 31 pixels high on the screen; the page still reads the size it gave.
    assert.deepStrictEqual(seen.minimised, { window: [100, 150, 480, 31], position: seen.shown });
    // Not within the 640x480 screen: the default place and size.
    assert.deepStrictEqual(seen.offMonitors, { x: 640 - 300, y: 45, width: 240, height: 135 });
    assert.ok(seen.delivered);
    // The picture fills the widget; only the pixels cut off by its rounded corners differ.
    assert.ok(seen.widgetDiffering >= 0 && seen.widgetDiffering <= 4, `${seen.widgetDiffering} pixels differ`);
  } finally {
    await xvfb.stop();
  }
});
