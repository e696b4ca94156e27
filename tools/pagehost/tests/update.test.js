'use strict';
// Self-update end to end: a page asks the main object to update from an https server on
// loopback; the page host downloads the installer as a browser does, the plug-in checks its
// signer and runs a test updater beside the plug-in library, and the page hears the outcome.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { until } = require('./helpers');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kst-update-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });

// The maker's signer and the update server's certificate, both made for this run.
openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Kestrin Update Test',
  '-keyout', `${dir}/signer.key`, '-out', `${dir}/signer.pem`);
openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=updates.example',
  '-addext', 'subjectAltName=DNS:updates.example', '-keyout', `${dir}/tls.key`, '-out', `${dir}/tls.pem`);
const signer = new crypto.X509Certificate(fs.readFileSync(`${dir}/signer.pem`));

// Settings the plug-in reads once: the maker's domain and signer, and a home of its own.
process.env.KST_ALLOWED_DOMAINS = 'updates.example';
process.env.KST_SIGNER_NAME = 'Kestrin Update Test';
process.env.KST_SIGNER_THUMBPRINTS = signer.fingerprint.replaceAll(':', ' ');
process.env.XDG_DATA_HOME = `${dir}/home`;

// The plug-in library is loaded from a folder of its own, where its updater is looked for.
const pluginDir = `${dir}/plugin`;
fs.mkdirSync(pluginDir);
fs.symlinkSync(process.env.KST_NPKSTPLUGIN, `${pluginDir}/npkstplugin.so`);
const { loadPlugin, Page } = require('..');
loadPlugin(`${pluginDir}/npkstplugin.so`);

const registry = `${dir}/home/Kestrin/registry`;
const uninstallLine = (version) => `HKCU\\\\Software\\\\Kestrin\\\\kstplugin\tUninstall\t${version}\n`;
const setInstalled = (version) => {
  fs.mkdirSync(path.dirname(registry), { recursive: true });
  fs.writeFileSync(registry, uninstallLine(version));
};

// The updater records its arguments, may install another version, and exits with a code.
const updater = `${pluginDir}/kstupdateplugin.exe`;
const argsFile = `${dir}/updater-args`;
function installUpdater({ exitCode, installs }) {
  let install = '';
  if (installs) {
    fs.writeFileSync(`${dir}/installed`, uninstallLine(installs));
    install = `cp '${dir}/installed' '${registry}'\n`;
  }
  fs.writeFileSync(updater, `#!/bin/sh\nprintf '%s\\n' "$@" > '${argsFile}'\n${install}exit ${exitCode}\n`, { mode: 0o755 });
}

// The update server: installers with detached signatures, sent in parts so that progress
// arrives while the download runs.
const files = new Map();
function publish(name, { signed = true } = {}) {
  const body = crypto.randomBytes(48 * 1024);
  const file = `${dir}/${name}`;
  fs.writeFileSync(file, body);
  files.set(`/downloads/${name}`, body);
  if (signed) {
    openssl('cms', '-sign', '-binary', '-in', file, '-signer', `${dir}/signer.pem`, '-inkey', `${dir}/signer.key`,
      '-outform', 'DER', '-out', `${file}.p7s`);
    files.set(`/downloads/${name}.p7s`, fs.readFileSync(`${file}.p7s`));
  }
  return { url: `https://updates.example/downloads/${name}`, body };
}
const server = https.createServer({ key: fs.readFileSync(`${dir}/tls.key`), cert: fs.readFileSync(`${dir}/tls.pem`) },
  async (req, res) => {
    const body = files.get(req.url);
    if (!body) {
      res.statusCode = 404;
      return res.end();
    }
    res.setHeader('Content-Length', body.length);
    const step = Math.ceil(body.length / 4);
    for (let at = 0; at < body.length; at += step) {
      res.write(body.subarray(at, at + step));
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    res.end();
  });

test.before(async () => {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // The browser's resolver and trust store: updates.example is this server.
  const { port } = server.address();
  class Loopback extends https.Agent {
    createConnection(options, callback) {
      return super.createConnection({ ...options, host: '127.0.0.1', port }, callback);
    }
  }
  https.globalAgent = new Loopback({ ca: fs.readFileSync(`${dir}/tls.pem`) });
});
test.after(() => server.close());

const downloads = `${dir}/home/Kestrin/kstplugin/downloads`;

// Asks for an update and waits for the outcome; gives it with the progress the page heard.
async function update(main, url) {
  const heard = { progress: [], outcome: undefined };
  main.updatePlugin(url, () => { heard.outcome = 0; }, (code) => { heard.outcome = code; }, (p) => heard.progress.push(p));
  await until(() => heard.outcome !== undefined, { tries: 2400 });
  return heard;
}

test('an installer from the maker is downloaded with progress, checked and run', async () => {
  setInstalled('1.0');
  installUpdater({ exitCode: 3 });
  const page = new Page({ location: 'https://updates.example/meet' });
  const main = page.embed('application/x-kstplugin').object;
  const { url, body } = publish('kstplugin_2.0.msi');

  // A failing updater that leaves the installed version as it was: success.
  const heard = await update(main, url);
  assert.strictEqual(heard.outcome, 0);
  assert.ok(heard.progress.length >= 1, 'progress reached the page');
  assert.strictEqual(heard.progress.at(-1), 100);
  assert.ok(heard.progress.every((p, i) => p > 0 && (i === 0 || p > heard.progress[i - 1])), `${heard.progress}`);
  const installer = `${downloads}/kstplugin_2.0.msi`;
  assert.ok(fs.readFileSync(installer).equals(body));
  const [installerArg, logArg] = fs.readFileSync(argsFile, 'utf8').split('\n');
  assert.strictEqual(installerArg, installer);
  assert.match(logArg, new RegExp(`^${dir}/home/Kestrin/kstplugin/logs/kstplugin\\.\\d+_${process.pid}_msi\\.txt$`));

  // The diagnostic object reads the same installed version.
  const diagnostic = page.embed('application/x-kstloguploader').object;
  assert.strictEqual(diagnostic.getVersion('kstplugin'), '1.0');
  page.close();
});

test('refused and failed updates reach the page as 15 or 16', async () => {
  const page = new Page({ location: 'https://updates.example/meet' });
  const main = page.embed('application/x-kstplugin').object;
  const cases = [
    // An updater that reports success while the installed version changed under it.
    { name: 'changed', url: publish('kstplugin_3.0.msi').url, updater: { exitCode: 0, installs: '3.0' }, outcome: 16, ran: true },
    { name: 'unsigned', url: publish('kstplugin_4.0.msi', { signed: false }).url, outcome: 16, ran: false },
    { name: 'missing updater', url: publish('kstplugin_5.0.msi').url, updater: null, outcome: 16, ran: false },
    { name: 'not found', url: 'https://updates.example/downloads/kstplugin_6.0.msi', outcome: 15, ran: false, untouched: true },
    { name: 'outside the domains', url: 'https://elsewhere.example/downloads/kstplugin_7.0.msi', outcome: 16, ran: false, untouched: true },
  ];
  for (const c of cases) {
    setInstalled('1.0');
    fs.rmSync(argsFile, { force: true });
    fs.rmSync(updater, { force: true });
    if (c.updater !== null) installUpdater(c.updater || { exitCode: 0 });
    fs.mkdirSync(downloads, { recursive: true });
    fs.writeFileSync(`${downloads}/old.msi`, 'old');
    const heard = await update(main, c.url);
    assert.strictEqual(heard.outcome, c.outcome, c.name);
    assert.strictEqual(fs.existsSync(argsFile), c.ran, c.name);
    assert.strictEqual(fs.existsSync(`${downloads}/old.msi`), Boolean(c.untouched), c.name);
  }
  page.close();
});

test('getVersion reads keys up to 127 characters and no longer', () => {
  const page = new Page({ location: 'https://updates.example/meet' });
  const diagnostic = page.embed('application/x-kstloguploader').object;
  const root = 'HKCU\\Software\\Kestrin\\';
  const line = (name, version) => `${(root + name).replaceAll('\\', '\\\\')}\tUninstall\t${version}\n`;
  const longest = 'p'.repeat(127 - root.length);
  const multibyte = 'é'.repeat(127 - root.length);  // characters, not bytes, count
  fs.writeFileSync(registry, line(longest, 'fits') + line(longest + 'p', 'too long') + line(multibyte, 'wide'));
  assert.strictEqual(diagnostic.getVersion(longest), 'fits');
  assert.strictEqual(diagnostic.getVersion(multibyte), 'wide');
  assert.strictEqual(diagnostic.getVersion(longest + 'p'), '');
  assert.strictEqual(diagnostic.getVersion('p'.repeat(100000)), '');
  page.close();
});
