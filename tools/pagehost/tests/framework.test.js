'use strict';
// Page scripts against the framework's test plug-in: dispatch and conversions, page
// objects, callbacks from worker threads, GETs, proxy detection, windows and events.
const test = require('node:test');
const assert = require('node:assert');
const http = require('node:http');
const { loadPlugin, Page } = require('..');
const native = require(process.env.KST_PAGEHOST_ADDON);
const { startXvfb, until } = require('./helpers');

loadPlugin(process.env.KST_TEST_PLUGIN);

function embed(options = {}) {
  const page = new Page({ location: 'https://app.kestrin.com/meet' });
  const element = page.embed('application/x-fbtest', { windowed: false, ...options });
  return { page, element, object: element.object };
}

test('argument errors reach the page as exceptions with the framework texts', () => {
  const { page, object } = embed();
  const cases = [
    [() => object.getErrorString(), 'Error: Argument 1is not optional.'],
    [() => object.getErrorString(1, 2), 'Too many arguments, expected 1.'],
    [() => object.enumerateScreenDevices(() => {}, 1, 2, 3), 'Too many arguments, expected 3.'],
    [() => object.presentationStart2('a'), 'Error: Argument 2is not optional.'],
    [() => object.setLogLevel(-1), 'Invalid argument conversion from int to unsigned int at index 1'],
    [() => object.setLogLevel(1.5e10), 'Invalid argument conversion from double to unsigned int at index 1'],
    [() => object.setDeviceState(70000, true), 'Invalid argument conversion from int to unsigned short at index 1'],
    [() => object.getUserMedia('audio', null, null),
      'Invalid argument conversion from std::string to std::vector<std::string> at index 1'],
    [() => object.getUserMedia([{}], null, null),
      'Invalid argument conversion from FB::JSObjectPtr to std::vector<std::string> at index 1'],
    // A page's own length is bounded before anything is read or allocated.
    ...[{ length: 4294967295 }, { length: 3e6 }, { length: 65537, 0: 'audio' }].map((list) =>
      [() => object.getUserMedia(list, null, null),
        'Invalid argument conversion from FB::JSObjectPtr to std::vector<std::string> at index 1']),
  ];
  for (const [call, message] of cases) assert.throws(call, { message });
  page.close();
});

test('values convert as the signatures ask', () => {
  const { page, object } = embed();
  assert.strictEqual(object.getVersion('ignored', 2), '2.240.19.5');
  assert.strictEqual(object.getErrorString('7'), 'error 7');
  object.setLogLevel('3');
  assert.strictEqual(object.echo(12), '12');
  assert.strictEqual(object.setPresentationRatio(0.25), 25);
  assert.strictEqual(object.getUserMedia(['audio', 'video'], null, null), 2);
  assert.strictEqual(object.getUserMedia(new Array(65536).fill('audio'), null, null), 65536);
  assert.strictEqual(object.readArray([1, 2, 3, 4]), 4);
  assert.deepStrictEqual(object.list(), [1, 'two', [3.5, true]]);
  assert.deepStrictEqual({ ...object.namedValues() }, { name: 'tile', x: 1 });
  for (const args of [[() => {}], [() => {}, null, undefined], [() => {}, undefined]])
    assert.strictEqual(object.enumerateScreenDevices(...args), 0);
  assert.strictEqual(object.presentationStart2('a', 'b', null), undefined);
  page.close();
});

test('properties: read-only writes are dropped, writable ones call the setter', () => {
  const { page, object } = embed();
  object.width = 1;
  assert.strictEqual(object.width, 640);
  object.enabled = false;
  assert.strictEqual(object.enabled, false);
  assert.throws(() => { object.enabled = 'maybe'; }, /Invalid argument conversion/);
  assert.strictEqual(object.valid, true);
  assert.strictEqual(object.value, '<JSAPI-Auto Javascript Object>');
  assert.deepStrictEqual(Object.keys(object).slice(0, 6),
    ['toString', 'getAttribute', 'setAttribute', 'value', 'valid', 'getVersion']);
  page.close();
});

test('script objects and page functions cross both ways', () => {
  const { page, object } = embed();
  const child = object.makeChild();
  assert.strictEqual(object.isChild(child), true);
  assert.strictEqual(object.isChild(object), false);
  assert.strictEqual(child.getVersion(), '2.240.19.5');
  assert.strictEqual(object.callNow((x) => x * 2, 21), 42);
  assert.throws(() => object.callNow(() => { throw new Error('page failed'); }, 1), /Error calling page function/);
  assert.strictEqual(object.location(), 'https://app.kestrin.com/meet');
  page.close();
  // Objects of a removed element are dead: their members are gone.
  assert.throws(() => child.getVersion(), TypeError);
  assert.throws(() => object.getVersion(), TypeError);
});

test('a page function called from a worker thread runs on the page thread', async () => {
  const { page, object } = embed();
  const [value, workerWasMain, runsOnMain] = await new Promise((resolve) =>
    object.callFromWorker((v, wasMain) => resolve([v, wasMain, object.onMainThread()]), 'hello'));
  assert.deepStrictEqual([value, workerWasMain, runsOnMain], ['hello', false, true]);
  page.close();
});

// The last holder of a page function lets go on a worker thread after the page closed: the
// function is released all the same, on the page thread, once the plug-in is entered again.
test('a page function let go off the page thread after its page closed is released', () => {
  embed().page.close();  // whatever earlier tests left owed is paid here
  const before = native.livePageValues();
  const other = embed();
  const { page, object } = embed();
  object.holdOnWorker(() => {});
  page.close();
  other.object.dropHeldOnWorker();
  other.page.close();
  assert.strictEqual(native.livePageValues(), before);
});

test('asynchronous GET through the page host', async (t) => {
  const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
  const server = http.createServer(async (req, res) => {
    if (req.url === '/ok') res.end('body bytes');
    else if (req.url === '/parts' || req.url === '/unsized') {
      // Three parts apart in time, so the body arrives in several writes.
      if (req.url === '/parts') res.setHeader('Content-Length', '12');
      for (const part of ['abcd', 'efgh']) {
        res.write(part);
        await pause();
      }
      res.end('ijkl');
    } else if (req.url === '/cut') {
      res.setHeader('Content-Length', '100');
      res.write('only part of it');
      await pause();
      res.destroy();
    } else { res.statusCode = 404; res.end('missing'); }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const base = `http://127.0.0.1:${server.address().port}`;
  const { page, object } = embed();
  const fetch = (url) => new Promise((resolve) => object.fetch(url, (...args) => resolve(args)));
  const [ok, body, status] = await fetch(`${base}/ok`);
  assert.deepStrictEqual([ok, body], [true, 'body bytes']);
  assert.match(status, / 200 /);
  assert.strictEqual((await fetch(`${base}/missing`))[0], false);
  assert.strictEqual((await fetch('http://127.0.0.1:1/refused'))[0], false);
  assert.strictEqual((await fetch(`${base}/cut`))[0], false);

  // Progress with each arrival of data: the share of the told length, else 0.
  const [partsOk, parts, , reports] = await fetch(`${base}/parts`);
  assert.deepStrictEqual([partsOk, parts], [true, 'abcdefghijkl']);
  assert.ok(reports.length >= 2, `${reports}`);
  assert.ok(reports.every((p, i) => p > 0 && (i === 0 || p > reports[i - 1])), `${reports}`);
  assert.strictEqual(reports.at(-1), 100);
  const [unsizedOk, unsized, , unsizedReports] = await fetch(`${base}/unsized`);
  assert.deepStrictEqual([unsizedOk, unsized], [true, 'abcdefghijkl']);
  assert.ok(unsizedReports.length >= 2 && unsizedReports.every((p) => p === 0), `${unsizedReports}`);
  page.close();
});

test('proxy detection asks the page host', () => {
  const { page, object } = embed();
  process.env.http_proxy = 'http://127.0.0.1:8888';
  process.env.no_proxy = 'internal.test';
  assert.deepStrictEqual({ ...object.proxyFor('http://kestrin.com/') }, { type: 'http', hostname: '127.0.0.1', port: '8888' });
  assert.deepStrictEqual({ ...object.proxyFor('http://a.internal.test/') }, { type: 'none' });
  delete process.env.http_proxy;
  assert.deepStrictEqual({ ...object.proxyFor('http://kestrin.com/') }, { type: 'none' });
  page.close();
});

test('windowless instances get the events the page host passes in', () => {
  const { page, element, object } = embed();
  assert.strictEqual(element.sendEvent({ type: 'mousedown', x: 5, y: 6 }), true);
  element.sendEvent({ type: 'mouseup', x: 5, y: 6 });
  element.sendEvent({ type: 'keydown', keycode: 38 });
  element.sendEvent({ type: 'expose' });
  assert.deepStrictEqual(object.events(), ['attached windowless', 'mousedown 5,6', 'mouseup 5,6', 'keydown', 'refresh']);
  page.close();
});

test('a plug-in that refuses its page on attach fails every later script call', () => {
  const page = new Page({ location: 'https://elsewhere.test/' });
  const element = page.embed('application/x-fbtest', { windowed: false, params: { refuse: '1' } });
  assert.throws(() => element.object.getVersion(), { message: 'Refused page' });
  assert.throws(() => element.object.width, { message: 'Refused page' });
  page.close();
});

test('windowed instances read input from their own X11 window', { skip: !startXvfb.available() }, async (t) => {
  const xvfb = await startXvfb();
  t.after(() => xvfb.stop());
  const { page, element, object } = embed({ windowed: true });
  assert.ok(element.windowId > 0);
  assert.strictEqual(object.events()[0], 'attached windowed');
  element.sendEvent({ type: 'mousedown', x: 7, y: 9 });
  await until(() => object.events().includes('mousedown 7,9'));
  page.close();
});
