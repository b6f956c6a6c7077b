'use strict';
// The README's example, run against the emulator, prints what the README shows.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Emulator, NODE_DIR, tempDir } = require('./helpers');

test.after(() => Emulator.stopAll());

test('the README example', async () => {
  const readme = fs.readFileSync(path.join(NODE_DIR, 'README.md'), 'utf8');
  const code = readme.match(/```js\n([\s\S]*?)```/)[1];
  const shown = readme.match(/```text\n([\s\S]*?)```/)[1];
  const emu = await Emulator.start();
  const run = code
    .replace("tolvex.open('auto')", `tolvex.open(${JSON.stringify(emu.data)})`)
    .replace("require('tolvex')", `require(${JSON.stringify(NODE_DIR)})`);
  const dir = tempDir();
  const out = execFileSync(process.execPath, ['-e', run], { cwd: dir, encoding: 'utf8' });
  assert.equal(out, shown);
  assert.match(fs.readFileSync(path.join(dir, 'card.json'), 'utf8'), /"format": 1/);
});
