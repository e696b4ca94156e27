'use strict';
// Page scripts against the plug-in library: MIME registration, the three plug-in objects
// by MIME type, and the page-origin gate with both of its branches.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadPlugin, Page } = require('..');

const REFUSED = 'File corrupted. Try re-installing the plugin.';
const plugin = loadPlugin(process.env.KST_NPKSTPLUGIN);

test('the library registers its six MIME types', () => {
  assert.deepStrictEqual(plugin.mimeTypes.map((m) => `${m.type}=${m.description}`), [
    'application/x-kstplugin,version=2.240.19.5=Kestrin Video Plugin',
    'application/x-kstpluginslave,version=2.240.19.5=Kestrin Video Support Plugin',
    'application/x-kstloguploader,version=2.240.19.5=Kestrin Diagnostic Plugin',
    'application/x-kstplugin=Kestrin Video Plugin',
    'application/x-kstpluginslave=Kestrin Video Support Plugin',
    'application/x-kstloguploader=Kestrin Diagnostic Plugin',
  ]);
  assert.strictEqual(plugin.name, 'Kestrin Video Plugin');
});

test('a maker page creates the three objects by MIME type and calls each', () => {
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  const main = page.embed('application/x-kstplugin');
  const tile = page.embed('application/x-kstpluginslave,version=2.240.19.5', { attach: false });
  const diagnostic = page.embed('application/x-kstloguploader');
  assert.strictEqual(main.object.getBinaryVersion(), '2.240.19.5');
  assert.strictEqual(tile.object.getBinaryVersion(), '2.240.19.5', 'a tile is judged when its window comes');
  assert.strictEqual(diagnostic.object.toString(), '<JSAPI-Auto Javascript Object>');
  assert.strictEqual(diagnostic.object.getBinaryVersion(), '2.240.19.5');
  page.close();
});

// Tiles are judged by the host program alone (below).
test('the gate judges the page address by its host', () => {
  const cases = [
    ['https://kestrin.com/meet', true],
    ['https://a.b.kestrinvideo.com/meet', true],
    ['https://kestrin.net:8443/meet', false],
    ['http://kestrin.com/meet', false],
    ['file://kestrin.com/meet.html', false],
    ['https://..kestrin.com/', false],
    ['https://xkestrin.com/meet', false],
    ['https://kestrin.com.evil.test/meet', false],
    ['https://evil.test/kestrin.com/page', false],
    ['https://kestrin.com@evil.test/', false],
  ];
  for (const [location, accepted] of cases) {
    const page = new Page({ location });
    for (const type of ['application/x-kstplugin', 'application/x-kstloguploader']) {
      const element = page.embed(type);
      if (accepted) assert.strictEqual(element.object.toString(), '<JSAPI-Auto Javascript Object>', `${location} ${type}`);
      else assert.throws(() => element.object.toString(), { message: REFUSED }, `${location} ${type}`);
    }
    page.close();
  }
});

test('a refused page gets the gate error before attach, from methods and properties', () => {
  const page = new Page({ location: 'https://evil.test/' });
  const main = page.embed('application/x-kstplugin', { attach: false });
  assert.throws(() => main.object.getBinaryVersion(), { message: REFUSED });
  assert.throws(() => main.object.valid, { message: REFUSED });
  main.attach({ windowed: false });
  assert.throws(() => main.object.getBinaryVersion(), { message: REFUSED });
  page.close();
});

// The host-program branch: a copy of node signed with a test certificate.
test('a foreign page in a signed host program is accepted', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-signed-host-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  const certificate = (name) => {
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(dir, `${name}.key`),
      '-out', path.join(dir, `${name}.pem`), '-days', '30', '-subj', `/CN=${name}`,
      '-addext', 'extendedKeyUsage=codeSigning');
    const fingerprint = openssl('x509', '-in', path.join(dir, `${name}.pem`), '-noout', '-fingerprint', '-sha1');
    return fingerprint.trim().split('=')[1].replace(/:/g, ' ');
  };
  const makerPrint = certificate('Kestrin Test Signer');
  const otherPrint = certificate('Someone Else');
  const host = path.join(dir, 'node');
  fs.copyFileSync(process.execPath, host);
  fs.chmodSync(host, 0o755);
  const sign = (name) => openssl('cms', '-sign', '-binary', '-in', host, '-signer', path.join(dir, `${name}.pem`),
    '-inkey', path.join(dir, `${name}.key`), '-outform', 'DER', '-out', `${host}.p7s`);
  const run = (program, location = 'https://evil.test/page', type = 'application/x-kstplugin') =>
    JSON.parse(execFileSync(program, [path.join(__dirname, 'fixtures', 'gatePage.js'), location, type], {
    env: { ...process.env, KST_SIGNER_NAME: 'Kestrin Test Signer', KST_SIGNER_THUMBPRINTS: `00 11,${makerPrint}` },
    stdio: ['ignore', 'pipe', 'ignore'],
  }).toString());

  const tile = 'application/x-kstpluginslave';
  sign('Kestrin Test Signer');
  assert.deepStrictEqual(run(host), { version: '2.240.19.5' });
  assert.deepStrictEqual(run(host, undefined, tile), { version: '2.240.19.5' }, 'a tile on a foreign page');
  assert.deepStrictEqual(run(process.execPath), { error: REFUSED }, 'the unsigned node');
  assert.deepStrictEqual(run(process.execPath, 'https://meet.kestrin.com/room', tile), { error: REFUSED },
    'a tile on a maker page in the unsigned node');
  sign('Someone Else');
  assert.ok(otherPrint !== makerPrint);
  assert.deepStrictEqual(run(host), { error: REFUSED }, 'signed by another certificate');
});
