'use strict';
// Page scripts against the system queries of the main object.
const test = require('node:test');
const assert = require('node:assert');
const { loadPlugin, Page } = require('..');

loadPlugin(process.env.KST_NPKSTPLUGIN);

test('the system queries answer without a call manager', () => {
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  const main = page.embed('application/x-kstplugin', { windowed: false }).object;
  const expected = process.getuid() === 0 ? ['Admin'] : ['Admin', 'Standard'];
  assert.ok(expected.includes(main.getUserPrivilege()), main.getUserPrivilege());
  // No UAC and no .NET Framework here: the empty tree and an empty list.
  assert.strictEqual(main.getUACSettingForSystem(), '{\n}\n');
  assert.strictEqual(main.getDotNetVersions(), '');
  assert.strictEqual(main.getUserPrivilege('ignored'), main.getUserPrivilege());
  page.close();
});
