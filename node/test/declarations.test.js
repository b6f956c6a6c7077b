'use strict';
// The package's C declarations against the library's export list: a wrong
// argument count or size would unbalance the stack under 32-bit stdcall.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT } = require('./helpers');
const native = require('../lib/native');

/** name: stack bytes, from api/exports.txt. */
function exportList() {
  const out = {};
  for (const line of fs.readFileSync(path.join(ROOT, 'api', 'exports.txt'), 'utf8').split('\n')) {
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

test('every export has a declaration of its stack size, and the 32 originals are required', () => {
  const exports = exportList();
  const all = { ...native.PROTOTYPES, ...native.OPTIONAL_PROTOTYPES };
  assert.equal(Object.keys(native.PROTOTYPES).length, 32);
  for (const name of Object.keys(exports)) assert.ok(name in all, `${name} has no declaration`);
  for (const name of Object.keys(all)) {
    assert.ok(name in exports || name in native.OPTIONAL_PROTOTYPES, `${name} is not exported`);
  }
  for (const [name, bytes] of Object.entries(exports)) {
    const args = all[name][1];
    const sizes = args.map(stackBytes32);
    assert.ok(sizes.every((s) => s !== undefined), `${name}: an argument of unknown size: ${args}`);
    assert.equal(sizes.reduce((a, b) => a + b, 0), bytes, `${name}: ${args.join(', ')}`);
  }
});

test('stdcall on 32-bit Windows only', () => {
  assert.equal(native.convention('win32', 'ia32'), '__stdcall');
  assert.equal(native.convention('win32', 'x64'), '');
  assert.equal(native.convention('linux', 'ia32'), '');
});

test('the loaded library has every declared function', () => {
  const { fns } = native.library();
  for (const name of Object.keys(exportList())) assert.equal(typeof fns[name], 'function', name);
});
