'use strict';
// `npm pack` makes a tarball that installs offline, from the file alone, in an
// empty folder (koffi travels inside it), and works there.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Emulator, LIBRARY, NODE_DIR, SAMPLE, tempDir } = require('./helpers');

const NPM = process.platform === 'win32' ? 'npm.cmd' : 'npm';

test.after(() => Emulator.stopAll());

test('the packed tarball installs offline in an empty folder and reads a card there', async () => {
  const out = tempDir();
  const env = { ...process.env, npm_config_cache: path.join(out, 'cache'), npm_config_update_notifier: 'false' };
  const [packed] = JSON.parse(execFileSync(NPM, ['pack', '--json', '--pack-destination', out], {
    cwd: NODE_DIR, env, encoding: 'utf8',
  }));
  const files = packed.files.map((f) => f.path);
  for (const f of ['package.json', 'index.js', 'index.mjs', 'index.d.ts', 'lib/device.js', 'node_modules/koffi/package.json']) {
    assert.ok(files.includes(f), `${f} is not in the tarball`);
  }
  assert.ok(!files.some((f) => f.startsWith('test/') || f.startsWith('node_modules/typescript/')), files.join(' '));

  // No registry answers here: an empty cache, and a registry address nothing listens on.
  const app = tempDir();
  execFileSync(NPM, ['install', '--offline', '--no-audit', '--no-fund', '--registry', 'http://127.0.0.1:9/',
    path.join(out, packed.filename)], { cwd: app, env, encoding: 'utf8', stdio: 'pipe' });

  const emu = await Emulator.start();
  const script = `
    const tolvex = require('tolvex');
    (async () => {
      const dev = await tolvex.open(process.argv[1]);
      console.log(require.resolve('tolvex'));
      console.log((await dev.read({ timeout: 5000 })).track2);
      await dev.close();
      const esm = await import('tolvex');
      console.log(esm.decodeTrack(esm.encodeTrack(';42?')));
    })();`;
  const lines = execFileSync(process.execPath, ['-e', script, emu.data], {
    cwd: app, env: { ...process.env, TOLVEX_LIBRARY: LIBRARY }, encoding: 'utf8',
  }).trim().split('\n');
  assert.equal(lines[0], path.join(app, 'node_modules', 'tolvex', 'index.js'));
  assert.deepEqual(lines.slice(1), [SAMPLE[1], ';42?']);
});
