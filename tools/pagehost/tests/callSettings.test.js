'use strict';
// Page scripts against the call-setting and utility methods of the main object.
const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const { loadPlugin, Page } = require('..');
const { until } = require('./helpers');

loadPlugin(process.env.KST_NPKSTPLUGIN);
const hooks = require(process.env.KST_MAINAPI_HOOKS);

function embedMain() {
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  return { page, main: page.embed('application/x-kstplugin', { windowed: false }).object };
}

test('the custom configuration is taken before the SIP thread starts and refused after', async () => {
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  assert.strictEqual(main.setCustomConfigXML('<config><videoMaxFps>15</videoMaxFps></config>'), 0);
  main.enumerateLocalDevices(() => {});
  assert.strictEqual(main.setCustomConfigXML('<config/>'), 37);
  assert.ok(hooks.waitForCallManager());
  assert.strictEqual(main.registerRemoteEvent('conference', 600, 'application', 'xml'), 4, 'no call set up yet');
  hooks.postResult(8, { status: 0, callId: 1 });
  await until(() => main.registerRemoteEvent('conference', 600, 'application', 'xml') === 0);
  await until(() => hooks.postedIds().includes(24));
  assert.strictEqual(main.echo(''), '');
  assert.strictEqual(main.getInstallType(), 'user');
  assert.strictEqual(main.getPackageType(), '');
  assert.strictEqual(main.isXPVersionSupported(), 0);
  page.close();
});

// A proxy that takes connections and never answers: detectProxy names it without asking it,
// so the page is not held for the proxy's connect limit. The test's own connection, made
// after detectProxy returned, is the first the proxy sees.
test('detectProxy does not hold the page on a silent proxy', async () => {
  const seen = [];
  const proxy = net.createServer((socket) => {
    socket.on('error', () => {});
    socket.once('data', (data) => seen.push(data.toString()));
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const savedProxy = process.env.https_proxy;
  process.env.https_proxy = `http://127.0.0.1:${proxy.address().port}`;
  const { page, main } = embedMain();
  try {
    main.detectProxy('https://meet.kestrin.com/room/42');
    const marker = net.connect(proxy.address().port, '127.0.0.1', () => marker.write('marker'));
    marker.on('error', () => {});
    await until(() => seen.includes('marker'));
    assert.deepStrictEqual(seen, ['marker']);
    marker.destroy();
  } finally {
    if (savedProxy === undefined) delete process.env.https_proxy;
    else process.env.https_proxy = savedProxy;
    page.close();
    proxy.close();
  }
});

// The proxy answers both the call's probe and the credentials' check only from this page's
// own event loop: a check that held the page would hear nothing, judge the credentials
// rejected and ask the page again; run off the page thread, one answer places the call.
test('credentials for the proxy are checked without holding the page', async () => {
  const connects = [];
  const proxy = net.createServer((socket) => {
    socket.on('error', () => {});
    socket.once('data', (data) => {
      connects.push(data.toString());
      const answer = connects.length === 1
        ? 'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="r"\r\nContent-Length: 0\r\n\r\n'
        : 'HTTP/1.1 200 Connection established\r\n\r\n';
      setImmediate(() => socket.end(answer));
    });
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const savedProxy = process.env.https_proxy;
  process.env.https_proxy = `http://127.0.0.1:${proxy.address().port}`;
  hooks.useRecordingCallManager(true);
  const { page, main } = embedMain();
  try {
    main.enumerateLocalDevices(() => {});
    assert.ok(hooks.waitForCallManager());
    const pc = main.newPeerConnection();
    let asked = 0;
    pc.registerGetProxyCred(() => {
      ++asked;
      pc.continueMakeCallWithProxyAuth('user', 'password');
    });
    assert.strictEqual(pc.makeCallWithURI3('Alice', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false, () => {}, () => {}), 0);
    await until(() => hooks.postedIds().includes(15), { tries: 1200 });
    assert.strictEqual(asked, 1);
    assert.strictEqual(connects.length, 2);
  } finally {
    if (savedProxy === undefined) delete process.env.https_proxy;
    else process.env.https_proxy = savedProxy;
    page.close();
    proxy.close();
  }
});
