'use strict';
// Remote control in a call, controlling side: XTest input on a tile with remote-control events
// on reaches a far end of our own call layer as input records on the content line, with the
// tile's columns spread over 0..65535 and a double click counted, and keys typed into the
// focused tile, Alt+Tab among them, arrive in order. Run by the signed copy of
// node (the tile serves only a signed host program); the page runs in a process of its own on
// the test's X server, in a network namespace for the call's port 5060.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startXvfb } = require('./helpers');
const { toolEnv } = require('../call/processes');

const skip = process.env.KST_NETNS_SKIP || (!startXvfb.available() && 'no Xvfb');

test('input on the tile and keys of the focused tile reach the far end as records', { skip }, async (t) => {
  const xvfb = await startXvfb();
  t.after(() => xvfb.stop());
  // No autorepeat: a key held past its delay (660 ms) while a starved machine ran xdotool late
  // repeats as a release and a press, which the far end would get as keys nobody typed.
  execFileSync('xset', ['r', 'off'], { env: toolEnv() });
  const out = execFileSync(process.execPath, [path.join(__dirname, '..', 'call', 'remoteControlTilePage.js')],
    { stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 24 }).toString();
  const seen = JSON.parse(out.trim().split('\n').pop());
  assert.deepStrictEqual([seen.makeCall, seen.status], [0, 0]);
  const records = seen.records;
  const text = JSON.stringify(records);
  assert.ok(records.every(([flags]) => flags === 0x80000000), text);
  // Moves at the tile's columns 0 and 639 of 640.
  const columns = records.filter(([, type]) => type === 1).map(([, , value]) => value & 0xffff);
  const first = columns.indexOf(51);
  assert.ok(first >= 0 && columns.indexOf(65483, first) > first, text);
  // The double click: down and up, counted 1 then 2.
  const counts = (type) => records.filter(([, t]) => t === type).map(([, , , data]) => data);
  assert.deepStrictEqual(counts(2), [1, 2], text);
  assert.deepStrictEqual(counts(3), [1, 2], text);
  // Numbered in the order made.
  assert.ok(records.every(([, , , , seq], i) => i === 0 || seq > records[i - 1][4]), text);

  // Keys of the focused tile in the order typed, Alt and Tab taken from the desktop: Tab's
  // release is still the tile's when Alt went up before it.
  const keys = seen.keys.map(([, type, vk, data]) => [type, vk, data]);
  const [down, up] = [100, 101];
  const [H, I, ALT, TAB] = [0x48, 0x49, 0xa4, 0x09];
  assert.deepStrictEqual(keys, [
    [down, H, 0], [up, H, 0], [down, I, 0], [up, I, 0],
    [down, ALT, 0], [down, TAB, 0], [up, TAB, 0], [up, ALT, 0],
    [down, ALT, 0], [down, TAB, 0], [up, ALT, 0], [up, TAB, 0],
  ], JSON.stringify(seen.keys));
  const all = [...records, ...seen.keys];
  assert.ok(all.every(([, , , , seq], i) => i === 0 || seq > all[i - 1][4]), JSON.stringify(all));
});
