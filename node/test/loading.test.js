'use strict';
// Where the library is looked for, and what is said when it is not found.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { LIBRARY, NODE_DIR, tempDir } = require('./helpers');

// Runs a few lines against the package in a fresh process; its output.
function run(code, env) {
  const base = { ...process.env };
  delete base.TOLVEX_LIBRARY;
  return execFileSync(process.execPath, ['-e', code], {
    env: { ...base, ...env }, encoding: 'utf8', cwd: NODE_DIR,
  });
}

const SHOW = `
const tolvex = require('.');
try { console.log(tolvex.libraryPath()); }
catch (e) { console.log(JSON.stringify({ cls: e.constructor.name, ok: e instanceof tolvex.LibraryNotFound, message: e.message, looked: e.looked })); }`;

test('TOLVEX_LIBRARY names the library, and nothing else is tried', () => {
  assert.equal(run(SHOW, { TOLVEX_LIBRARY: LIBRARY }).trim(), LIBRARY);
  const absent = path.join(tempDir(), 'libtolvex.so');
  const r = JSON.parse(run(SHOW, { TOLVEX_LIBRARY: absent }));
  assert.ok(r.ok, r.cls);
  assert.deepEqual(r.looked, [absent]);
  assert.ok(r.message.startsWith(`cannot load the Tolvex library named by TOLVEX_LIBRARY: ${absent}: `), r.message);
  // The card library: TOLVEX_CARD_LIBRARY alone when set, else beside the driver.
  const CARD = `
const tolvex = require('.');
try { console.log(String(new tolvex.Card(['', ';4000001234567899=2912101?'])), require('./lib/cardlib').library().path); }
catch (e) { console.log(JSON.stringify({ ok: e instanceof tolvex.LibraryNotFound, message: e.message, looked: e.looked })); }`;
  assert.equal(run(CARD, { TOLVEX_LIBRARY: LIBRARY }).trim(),
    `Card("", ";400000******7899=2912101?", "") ${path.join(path.dirname(LIBRARY), 'libtolvex_card.so.2')}`);
  const c = JSON.parse(run(CARD, { TOLVEX_LIBRARY: LIBRARY, TOLVEX_CARD_LIBRARY: absent }));
  assert.ok(c.ok && c.looked.length === 1 && c.message.includes('TOLVEX_CARD_LIBRARY'), c.message);
});

test('without TOLVEX_LIBRARY: the package folder, then the system search path', () => {
  const out = run(SHOW, { LD_LIBRARY_PATH: tempDir() });
  if (!out.startsWith('{')) return; // a Tolvex library is installed on the system
  const r = JSON.parse(out);
  assert.ok(r.ok);
  assert.deepEqual(r.looked, [path.join(NODE_DIR, 'libtolvex.so.2'), path.join(NODE_DIR, 'libtolvex.so'),
    'the system search path']);
  assert.match(r.message, /^cannot find the Tolvex library; looked at .*libtolvex\.so\.2: not there;.*Set TOLVEX_LIBRARY/);
  // A library in the package folder is taken before the system's.
  const copy = tempDir();
  for (const f of ['package.json', 'index.js', 'lib']) fs.cpSync(path.join(NODE_DIR, f), path.join(copy, f), { recursive: true });
  fs.symlinkSync(path.join(NODE_DIR, 'node_modules'), path.join(copy, 'node_modules'));
  fs.copyFileSync(LIBRARY, path.join(copy, 'libtolvex.so.2'));
  fs.copyFileSync(path.join(path.dirname(LIBRARY), 'libtolvex_card.so'), path.join(copy, 'libtolvex_card.so.2'));
  const found = execFileSync(process.execPath, ['-e',
    "console.log(require('.').libraryPath(), require('./lib/cardlib').library().path)"], {
    env: { ...process.env, TOLVEX_LIBRARY: '' }, encoding: 'utf8', cwd: copy,
  });
  assert.equal(found.trim(), `${path.join(copy, 'libtolvex.so.2')} ${path.join(copy, 'libtolvex_card.so.2')}`);
});

test("the package's folder of this platform and processor comes first, no other platform's", () => {
  const { platformFolder } = require('../lib/locate');
  assert.deepEqual([['linux', 'x64'], ['win32', 'ia32'], ['win32', 'x64']].map(([p, a]) => platformFolder(p, a)),
    ['linux-x64', 'win32-ia32', 'win32-x64']);
  const copy = tempDir();
  for (const f of ['package.json', 'index.js', 'lib']) fs.cpSync(path.join(NODE_DIR, f), path.join(copy, f), { recursive: true });
  fs.symlinkSync(path.join(NODE_DIR, 'node_modules'), path.join(copy, 'node_modules'));
  const own = path.join(copy, 'native', platformFolder());
  const other = path.join(copy, 'native', process.platform === 'win32' ? 'linux-x64' : 'win32-x64');
  for (const dir of [own, other]) {
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(LIBRARY, path.join(dir, 'libtolvex.so.2'));
    fs.copyFileSync(path.join(path.dirname(LIBRARY), 'libtolvex_card.so'), path.join(dir, 'libtolvex_card.so.2'));
  }
  // The top folder's (here not a library at all) is never reached.
  fs.writeFileSync(path.join(copy, 'libtolvex.so.2'), 'not a library');
  const show = "console.log(require('.').libraryPath(), require('./lib/cardlib').library().path)";
  const found = () => execFileSync(process.execPath, ['-e', show], {
    env: { ...process.env, TOLVEX_LIBRARY: '', TOLVEX_CARD_LIBRARY: '' }, encoding: 'utf8', cwd: copy,
  }).trim();
  assert.equal(found(), `${path.join(own, 'libtolvex.so.2')} ${path.join(own, 'libtolvex_card.so.2')}`);
  // Only another platform's folder: the package does not take it.
  fs.rmSync(own, { recursive: true });
  fs.rmSync(path.join(copy, 'libtolvex.so.2'));
  const out = execFileSync(process.execPath, ['-e', SHOW], {
    env: { ...process.env, TOLVEX_LIBRARY: '', LD_LIBRARY_PATH: tempDir() }, encoding: 'utf8', cwd: copy,
  });
  if (out.startsWith('{')) assert.ok(!JSON.parse(out).looked.some((l) => l.startsWith(other)), out);
  else assert.ok(!out.startsWith(other), out); // a Tolvex library installed on the system
});
