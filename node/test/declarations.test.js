'use strict';
// The package's C declarations against the library's export list: a wrong
// argument count or size would unbalance the stack under 32-bit stdcall.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, compilerLayouts, declaredLayouts } = require('./helpers');
const native = require('../lib/native');
const cardlib = require('../lib/cardlib');

/** name: stack bytes, from an export list (api/exports.txt, card/exports.txt). */
function exportList(file = 'api/exports.txt') {
  const out = {};
  for (const line of fs.readFileSync(path.join(ROOT, file), 'utf8').split('\n')) {
    if (line.trim() && !line.startsWith('#')) {
      const [name, bytes] = line.trim().split(/\s+/);
      out[name] = Number(bytes);
    }
  }
  return out;
}

/** Bytes an argument of this C type takes on the 32-bit stack; undefined for a type not known. */
function stackBytes32(type) {
  if (type.trim().endsWith('*')) return 4;
  return { int: 4, 'unsigned int': 4 }[type.trim()];
}

/** The problems of a declaration table against an export list: names and 32-bit stack bytes. */
function problems(exports, declared, optional = {}) {
  const out = [];
  const all = { ...declared, ...optional };
  for (const name of Object.keys(exports)) if (!(name in all)) out.push(`${name} has no declaration`);
  for (const name of Object.keys(all)) {
    if (!(name in exports) && !(name in optional)) out.push(`${name} is not exported`);
  }
  for (const [name, bytes] of Object.entries(exports)) {
    if (!(name in all)) continue;
    const args = all[name][1];
    const sizes = args.map((a) => stackBytes32(a.replace(/^_Out_\s*/, '')));
    if (sizes.some((n) => n === undefined)) out.push(`${name}: an argument of unknown size: ${args}`);
    else if (sizes.reduce((a, b) => a + b, 0) !== bytes) out.push(`${name}: ${args.join(', ')} is not ${bytes} bytes`);
  }
  return out;
}

test('every export of the driver has a declaration of its stack size; the 32 originals are required', () => {
  assert.equal(Object.keys(native.PROTOTYPES).length, 32);
  assert.deepEqual(problems(exportList(), native.PROTOTYPES, native.OPTIONAL_PROTOTYPES), []);
});

test('every export of the card library has a declaration of its stack size', () => {
  assert.deepEqual(problems(exportList('card/exports.txt'), cardlib.CARD_PROTOTYPES), []);
});

test('the check sees a declaration with an argument too few, too many or of another size', () => {
  const exports = { f: 8 };
  assert.deepEqual(problems(exports, { f: ['int', ['int', 'int']] }), []);
  assert.equal(problems(exports, { f: ['int', ['int']] }).length, 1);
  assert.equal(problems(exports, { f: ['int', ['int', 'int', 'char *']] }).length, 1);
  assert.equal(problems(exports, { f: ['int', ['int', 'double']] }).length, 1);
  assert.equal(problems(exports, { g: ['int', []] }).length, 2);
});

test('stdcall on 32-bit Windows only', () => {
  assert.equal(native.convention('win32', 'ia32'), '__stdcall');
  assert.equal(native.convention('win32', 'x64'), '');
  assert.equal(native.convention('linux', 'ia32'), '');
});

test('the loaded libraries have every declared function', () => {
  for (const [file, { fns }] of [['api/exports.txt', native.library()], ['card/exports.txt', cardlib.library()]]) {
    for (const name of Object.keys(exportList(file))) assert.equal(typeof fns[name], 'function', name);
  }
});

test('every struct is declared as the C compiler lays it out: its size, and each member\'s offset and size', () => {
  assert.deepEqual(declaredLayouts(native, cardlib), compilerLayouts());
});

/** NAME: value of each number macro of tolvex.h and tolvex_card.h (an alias resolved). */
function headerMacros() {
  const defined = {};
  for (const header of ['tolvex.h', 'tolvex_card.h']) {
    const text = fs.readFileSync(path.join(ROOT, 'include', header), 'utf8');
    for (const [, name, value] of text.matchAll(/^#define ((?:MSR|TOLVEX)_\w+)[ \t]+(\(?-?\w+\)?)/gm)) defined[name] = value;
  }
  const values = {};
  for (const [name, value] of Object.entries(defined)) {
    let v = value;
    while (v in defined) v = defined[v];
    const n = Number(v.replace(/[()]/g, ''));
    if (Number.isInteger(n)) values[name] = n;
  }
  return values;
}

test('every buffer size and limit is the header\'s', () => {
  const macros = headerMacros();
  assert.equal(macros.MSR_FIRMWARE_BUFFER_SIZE, 9);
  // VERSION_BUFFER is MSR_VERSION_BUFFER_SIZE, NAME is TOLVEX_NAME_SIZE: one macro each.
  const named = (key) => ['MSR_', 'TOLVEX_'].flatMap((p) => [p + key, `${p + key}_SIZE`]).filter((m) => m in macros);
  for (const [key, value] of Object.entries(native.sizes)) {
    assert.deepEqual(named(key).map((m) => macros[m]), [value], key);
  }
});
