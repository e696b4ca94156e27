'use strict';
// The page host: a page in node. It loads a plug-in library as a browser does and gives
// page scripts its script objects as ordinary JavaScript objects.

const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');

function findAddon() {
  if (process.env.KST_PAGEHOST_ADDON) return process.env.KST_PAGEHOST_ADDON;
  return path.join(__dirname, '..', '..', 'build', 'tools', 'pagehost', 'pagehost.node');
}

const native = require(findAddon());

// Plug-in objects seen by the page: a Proxy per handle, and the handle back from a Proxy.
const handles = new WeakMap();

function wrap(handle) {
  const get = (name) => {
    if (typeof name === 'symbol') return undefined;
    if (native.hasMethod(handle, name)) return (...args) => native.invoke(handle, name, args);
    if (native.hasProperty(handle, name)) return native.getProperty(handle, name);
    return undefined;
  };
  const proxy = new Proxy(() => {}, {
    get: (target, name) => get(name),
    set: (target, name, value) => {
      if (typeof name === 'symbol') return false;
      native.setProperty(handle, name, value);
      return true;
    },
    has: (target, name) =>
      typeof name !== 'symbol' && (native.hasMethod(handle, name) || native.hasProperty(handle, name)),
    ownKeys: () => native.enumerate(handle).map(String),
    getOwnPropertyDescriptor: (target, name) => ({ value: get(name), enumerable: true, configurable: true, writable: true }),
    apply: (target, self, args) => native.invokeDefault(handle, args),
  });
  handles.set(proxy, handle);
  return proxy;
}

// The browser's proxy for an address, from the usual environment variables, in PAC form.
function proxyForURL(url) {
  let target;
  try {
    target = new URL(url);
  } catch {
    return 'DIRECT';
  }
  const noProxy = (process.env.no_proxy || process.env.NO_PROXY || '').split(',').map((s) => s.trim()).filter(Boolean);
  if (noProxy.some((d) => d === '*' || target.hostname === d || target.hostname.endsWith(d.startsWith('.') ? d : '.' + d)))
    return 'DIRECT';
  const env = target.protocol === 'https:' ? process.env.https_proxy || process.env.HTTPS_PROXY : process.env.http_proxy || process.env.HTTP_PROXY;
  if (!env) return 'DIRECT';
  try {
    const proxy = new URL(env.includes('://') ? env : 'http://' + env);
    return `PROXY ${proxy.hostname}:${proxy.port || 80}`;
  } catch {
    return 'DIRECT';
  }
}

// A plug-in's GET: the response is streamed to the plug-in as it arrives, as a browser does.
function getURL(instanceId, url, notifyData) {
  let finished = false;
  const finish = (ok) => {
    if (finished) return;
    finished = true;
    setImmediate(() => native.finishURL(instanceId, notifyData, ok, url));
  };
  let client;
  if (url.startsWith('http://')) client = http;
  else if (url.startsWith('https://')) client = https;
  else return finish(false);
  client
    .get(url, (res) => {
      if (res.statusCode < 200 || res.statusCode >= 300) {
        res.resume();
        return finish(false);
      }
      const headers = `HTTP/${res.httpVersion} ${res.statusCode} ${res.statusMessage}\n` +
        Object.entries(res.headers).map(([k, v]) => `${k}: ${v}`).join('\n') + '\n';
      const length = Number(res.headers['content-length']) || 0;
      if (!native.openURLStream(instanceId, notifyData, url, headers, length)) {
        res.destroy();
        return finish(false);
      }
      res.on('data', (chunk) => {
        if (finished) return;
        if (!native.writeURLStream(instanceId, notifyData, chunk)) {
          res.destroy();
          finish(false);
        }
      });
      res.on('end', () => finish(true));
      res.on('close', () => finish(false));  // ended early; no effect after 'end'
      res.on('error', () => finish(false));
    })
    .on('error', () => finish(false));
}

native.setHooks({ wrap, unwrap: (value) => handles.get(value), getURL, proxyForURL });

let loaded = null;

// Loads the plug-in library once per process.
function loadPlugin(file) {
  if (loaded) return loaded;
  if (!fs.existsSync(file)) throw new Error(`No plug-in library at ${file}`);
  loaded = native.loadPlugin(file);
  // A browser shuts the plug-in down before it goes: objects still ending behind their pages
  // finish first.
  process.once('exit', () => native.shutdownPlugin());
  loaded.mimeTypes = loaded.mimeDescription.split(';').filter(Boolean).map((entry) => {
    const [type, extensions, description] = entry.split(':');
    return { type, extensions, description };
  });
  return loaded;
}

function shutdownPlugin() {
  native.shutdownPlugin();
}

// One embedded object element of a page.
class PluginElement {
  constructor(page, type, params, options) {
    this.page = page;
    this.type = type;
    this.id = native.createInstance(type, page.window, params || {});
    this.windowId = 0;
    this.removed = false;
    if (options.attach !== false) this.attach(options);
  }

  // Gives the instance its window: a real X11 window when windowed and a display exists.
  // x and y place the window on the screen.
  attach({ windowed = Boolean(process.env.DISPLAY), width = 320, height = 240, x = 0, y = 0 } = {}) {
    this.windowId = native.setWindow(this.id, windowed, width, height, x, y);
    return this.windowId;
  }

  // The element's script object, as the page sees `element.object`-style access.
  get object() {
    if (!this._object) this._object = native.getScriptableObject(this.id);
    return this._object;
  }

  sendEvent(event) {
    return native.sendEvent(this.id, event);
  }

  remove() {
    if (this.removed) return;
    this.removed = true;
    native.destroyInstance(this.id);
  }
}

class Page {
  constructor({ location }) {
    this.location = location;
    // The page's window as the plug-in reads it: its address and constructors for results.
    this.window = {
      location: { href: location },
      Array: () => [],
      Object: () => ({}),
    };
    this.elements = [];
  }

  embed(type, { params, ...options } = {}) {
    const element = new PluginElement(this, type, params, options);
    this.elements.push(element);
    return element;
  }

  close() {
    for (const element of this.elements) element.remove();
    this.elements = [];
  }
}

module.exports = { loadPlugin, shutdownPlugin, Page };
