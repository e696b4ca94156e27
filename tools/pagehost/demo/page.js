'use strict';
// The demo page: what a meeting page of the maker does first with the plug-in, and what
// a page elsewhere gets.
const { loadPlugin, Page } = require('..');

const plugin = loadPlugin(process.env.KST_NPKSTPLUGIN);
console.log(`Loaded ${plugin.name}; it registers:`);
for (const { type, description } of plugin.mimeTypes) console.log(`  ${type}  (${description})`);

const page = new Page({ location: 'https://meet.kestrin.com/room/demo' });
console.log(`\nPage ${page.location}`);
const main = page.embed('application/x-kstplugin');
const tile = page.embed('application/x-kstpluginslave');
const diagnostic = page.embed('application/x-kstloguploader');
console.log(`  main object   getBinaryVersion() -> ${main.object.getBinaryVersion()}`);
console.log(`  video tile    getBinaryVersion() -> ${tile.object.getBinaryVersion()}`);
console.log(`  diagnostic    toString()         -> ${diagnostic.object.toString()}`);
console.log(`  main object members: ${Object.keys(main.object).join(', ')}`);
page.close();

const foreign = new Page({ location: 'https://kestrin.com.example.org/room/demo' });
console.log(`\nPage ${foreign.location}`);
try {
  foreign.embed('application/x-kstplugin').object.getBinaryVersion();
  console.log('  accepted (the host program carries the maker signature)');
} catch (e) {
  console.log(`  refused: "${e.message}"`);
}
foreign.close();
