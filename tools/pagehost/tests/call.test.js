'use strict';
// A page places a meeting call through kamailio to baresip and ends it (own network namespace).
const test = require('node:test');
const assert = require('node:assert');
const { loadPlugin, Page } = require('..');
const { until } = require('./helpers');
const { startMeetingPeers } = require('../call/peers');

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
    peers.stop();
  }
});
