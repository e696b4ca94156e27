'use strict';
// A page places a meeting call through kamailio to baresip and ends it (own network namespace).
const test = require('node:test');
const assert = require('node:assert');
const { loadPlugin, Page } = require('..');
const { until } = require('./helpers');
const { spawn } = require('node:child_process');
const net = require('node:net');
const { startMeetingPeers, waitListening } = require('../call/peers');

loadPlugin(process.env.KST_NPKSTPLUGIN);

const skip = process.env.KST_NETNS_SKIP;

test('a page places the call, sees its stream and hangs up', { skip }, async () => {
  const peers = await startMeetingPeers();
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  try {
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    // The device lists come once the SIP side is up.
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, { tries: 600 });
    const pc = main.newPeerConnection();
    const added = [];
    pc.onaddstream = (stream) => added.push(stream);
    const results = [];
    const turn = [{ address: '127.0.0.1', protocol: 'udp', port: 3478, username: 'alice', password: 'secret' }];
    assert.strictEqual(pc.makeCallWithURI3('Alice', 'sip:bob@127.0.0.1:5061;transport=TLS', turn, false,
      (status) => results.push(['success', status]), (status) => results.push(['failure', status])), 0);
    await until(() => results.length > 0 && added.length > 0, { tries: 600 });
    assert.deepStrictEqual(results[0], ['success', 0]);
    const stream = added[0];
    assert.strictEqual(stream.label, 'remoteMediaStream');
    assert.deepStrictEqual(stream.tracks.map((t) => t.kind), ['video', 'audio']);
    const invite = /REQ INVITE RURI=<([^>]*)> XUA=<([^>]*)>/.exec(peers.logs.kamailio);
    assert.ok(invite, peers.logs.kamailio);
    assert.strictEqual(invite[1], 'sip:bob@127.0.0.1:5060;transport=tcp');
    assert.ok(invite[2].startsWith('Kestrin-Browser/2.240.19.5/Windows '), invite[2]);

    main.close();
    await until(() => disconnects.length > 0, { tries: 400 });
    assert.deepStrictEqual(disconnects[0], [200, 'Normal Call Clearing']);
    await until(() => /REQ BYE/.test(peers.logs.kamailio), { tries: 200 });
  } finally {
    page.close();
    await peers.stop();
  }
});

// Features the page lists once the plug-in is up shape the call that follows.
test('meeting features given after start-up reach the call', { skip }, async () => {
  const peers = await startMeetingPeers();
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  try {
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, { tries: 600 });
    assert.strictEqual(main.enableMeetingFeatures({ 'rtcp-mux': true, force_turn: true }), 0);
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    const pc = main.newPeerConnection();
    const results = [];
    assert.strictEqual(pc.makeCallWithURI3('Alice', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (status) => results.push(['success', status]), (status) => results.push(['failure', status])), 0);
    await until(() => results.length > 0, { tries: 600 });
    assert.deepStrictEqual(results[0], ['success', 0]);
    await until(() => /REQ INVITE[\s\S]*REQ /.test(peers.logs.kamailio), { tries: 400 });
    const log = peers.logs.kamailio;
    const at = log.indexOf('REQ INVITE');
    assert.ok(at >= 0, log);
    const invite = log.slice(at, log.indexOf('REQ ', at + 1) >>> 0);
    assert.match(invite, /a=rtcp-mux/);
    assert.match(invite, /a=X-force-relay/);
    main.close();
    await until(() => disconnects.length > 0, { tries: 400 });
    await until(() => /REQ BYE/.test(peers.logs.kamailio), { tries: 200 });
  } finally {
    page.close();
    await peers.stop();
  }
});

// Two meeting pages in one process: the first holds the call manager and its call. The
// second page's call is refused where it sees it (20, "Call to server failed") and nothing of
// it goes out; closing the second leaves the first call up; closing the first ends it.
test('a second page neither takes nor ends the first page\'s call', { skip }, async () => {
  const hooks = require(process.env.KST_MAINAPI_HOOKS);
  const peers = await startMeetingPeers();
  const first = new Page({ location: 'https://meet.kestrin.com/room/42' });
  const second = new Page({ location: 'https://meet.kestrin.com/room/43' });
  try {
    const mainA = first.embed('application/x-kstplugin', { windowed: false }).object;
    const disconnectsA = [];
    mainA.registerDisconnectCallback((status, reason) => disconnectsA.push([status, reason]));
    let devicesA;
    mainA.enumerateLocalDevices((list) => { devicesA = list; });
    await until(() => devicesA !== undefined, { tries: 600 });
    const pcA = mainA.newPeerConnection();
    const added = [];
    pcA.onaddstream = (stream) => added.push(stream);
    const resultsA = [];
    assert.strictEqual(pcA.makeCallWithURI3('Alice', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (status) => resultsA.push(['success', status]), (status) => resultsA.push(['failure', status])), 0);
    await until(() => resultsA.length > 0 && added.length > 0, { tries: 600 });
    assert.deepStrictEqual(resultsA[0], ['success', 0]);

    const mainB = second.embed('application/x-kstplugin', { windowed: false }).object;
    const disconnectsB = [];
    mainB.registerDisconnectCallback((status, reason) => disconnectsB.push([status, reason]));
    let devicesB;
    mainB.enumerateLocalDevices((list) => { devicesB = list; });
    await until(() => devicesB !== undefined, { tries: 600 });
    const pcB = mainB.newPeerConnection();
    const resultsB = [];
    assert.strictEqual(pcB.makeCallWithURI3('Mallory', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (status) => resultsB.push(['success', status]), (status) => resultsB.push(['failure', status])), 0);
    await until(() => resultsB.length > 0, { tries: 600 });
    assert.deepStrictEqual(resultsB, [['failure', 20]]);
    second.close();
    hooks.waitForEndsBehind();

    // The first call is still up: it ends only with its own page's close, with one BYE.
    assert.deepStrictEqual(disconnectsA, []);
    mainA.close();
    await until(() => disconnectsA.length > 0, { tries: 400 });
    assert.deepStrictEqual(disconnectsA, [[200, 'Normal Call Clearing']]);
    await until(() => /REQ BYE/.test(peers.logs.kamailio), { tries: 200 });
    assert.strictEqual((peers.logs.kamailio.match(/REQ INVITE/g) || []).length, 1, peers.logs.kamailio);
    assert.deepStrictEqual(disconnectsB, []);
  } finally {
    second.close();
    first.close();
    await peers.stop();
  }
});

// Behind a proxy that speaks NTLM alone: the page is asked for credentials, asked again for
// each rejected pair, and the third answer places the call through the proxy.
test('behind an NTLM proxy the page is asked for credentials until the third answer', { skip }, async () => {
  const peers = await startMeetingPeers();
  const proxyPort = 3128;
  const proxy = spawn(process.env.KST_NTLM_PROXY,
    ['--listen', `127.0.0.1:${proxyPort}`, '--user', 'user', '--password', 'password'], { stdio: 'ignore' });
  const savedProxy = process.env.https_proxy;
  process.env.https_proxy = `http://127.0.0.1:${proxyPort}`;
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  try {
    assert.ok(await waitListening(proxyPort));
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, { tries: 600 });
    const disconnects = [];
    main.registerDisconnectCallback((status, reason) => disconnects.push([status, reason]));
    const pc = main.newPeerConnection();
    const answers = [['user', 'wrong'], ['user', 'also wrong'], ['user', 'password']];
    let asked = 0;
    pc.registerGetProxyCred(() => {
      const [user, password] = answers[asked++];
      setImmediate(() => pc.continueMakeCallWithProxyAuth(user, password));
    });
    const results = [];
    assert.strictEqual(pc.makeCallWithURI3('Alice', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false,
      (status) => results.push(['success', status]), (status) => results.push(['failure', status])), 0);
    await until(() => results.length > 0, { tries: 600 });
    assert.deepStrictEqual(results[0], ['success', 0]);
    assert.strictEqual(asked, 3);
    await until(() => /REQ INVITE/.test(peers.logs.kamailio), { tries: 400 });
    const invite = /REQ INVITE RURI=<([^>]*)> XUA=<[^>]*> XPI=<([^>]*)>/.exec(peers.logs.kamailio);
    assert.ok(invite, peers.logs.kamailio);
    assert.strictEqual(invite[1], `sip:bob@127.0.0.1:5060;transport=tcp;httpproxy=127.0.0.1:${proxyPort}`);
    assert.strictEqual(invite[2], '[manual:1]/[proxy:1]/[auth:1]');
    // The call ends before its peers stop: baresip stopped in a call waited out its BYE's
    // transaction timeout (32 s) before it went.
    main.close();
    await until(() => disconnects.length > 0, { tries: 400 });
    await until(() => /REQ BYE/.test(peers.logs.kamailio), { tries: 200 });
  } finally {
    if (savedProxy === undefined) delete process.env.https_proxy;
    else process.env.https_proxy = savedProxy;
    page.close();
    proxy.kill();
    await peers.stop();
  }
});

// The proxy's answer to the call's tunnel probe comes only from this page's own event loop: a
// probe that held the page would wait out its connect limit and never hear the 407.
test('the proxy probe of a call leaves the page free while the proxy is silent', { skip }, async () => {
  const proxy = net.createServer((socket) => {
    socket.on('error', () => {});
    socket.once('data', () => setImmediate(() => socket.end(
      'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="r"\r\nContent-Length: 0\r\n\r\n')));
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const savedProxy = process.env.https_proxy;
  process.env.https_proxy = `http://127.0.0.1:${proxy.address().port}`;
  const page = new Page({ location: 'https://meet.kestrin.com/room/42' });
  try {
    const main = page.embed('application/x-kstplugin', { windowed: false }).object;
    let devices;
    main.enumerateLocalDevices((list) => { devices = list; });
    await until(() => devices !== undefined, { tries: 600 });
    const pc = main.newPeerConnection();
    let asked = 0;
    pc.registerGetProxyCred(() => { ++asked; });
    assert.strictEqual(pc.makeCallWithURI3('Alice', 'sip:bob@127.0.0.1:5061;transport=TLS', [], false, () => {}, () => {}), 0);
    await until(() => asked > 0, { tries: 600 });
    main.close();
  } finally {
    if (savedProxy === undefined) delete process.env.https_proxy;
    else process.env.https_proxy = savedProxy;
    page.close();
    proxy.close();
  }
});
