'use strict';
// Card data that does not linger in a Node.js host: after a raw read, a read
// and clear() on what they gave, a search of the whole process
// (/proc/self/maps, /proc/self/mem) finds no copy of the card's raw bytes in
// memory the package owns. The texts are strings, which cannot be wiped: the
// copies left in V8's heap are counted and shown, not failed on (the README
// says so). The card is in this file only masked (each byte XORed with MASK)
// and reaches the emulator through a file a child process writes.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Emulator, tempDir } = require('./helpers');
const tolvex = require('..');

test.afterEach(() => Emulator.stopAll());

const MASK = 0xa7;
const hex = (b) => Buffer.from(b).toString('hex');
// Tracks 1 and 2 of a card of this test's own, masked.
const MASKED = [
  '82e5939e959e949f96909591939297979196f9f7f5eef1e6f3e288f3e2f4f3e2f5f9959f9695969796979797979797969594939291909f9e98',
  '9c939e959e949f969095919392979791969a959f96959697969797979797969594939291909f98',
].map((h) => Buffer.from(h, 'hex'));

function masked(bytes) {
  const out = Buffer.alloc(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i] ^ MASK;
  return out;
}

// The search's buffers: each chunk is read, masked into `view`, and wiped.
const CHUNK = Buffer.alloc(1 << 20);
const VIEW = Buffer.alloc(1 << 20);
const KEY = 0xa7a7a7a7a7a7a7a7n;

function copies(needles) {
  const found = [];
  const fd = fs.openSync('/proc/self/mem', 'r');
  const chunk64 = new BigUint64Array(CHUNK.buffer, CHUNK.byteOffset, CHUNK.length / 8);
  const view64 = new BigUint64Array(VIEW.buffer, VIEW.byteOffset, VIEW.length / 8);
  try {
    for (const line of fs.readFileSync('/proc/self/maps', 'utf8').split('\n')) {
      const m = /^([0-9a-f]+)-([0-9a-f]+) (\S+)/.exec(line);
      if (!m || m[3][0] !== 'r' || line.includes('[vvar') || line.includes('[vsyscall]')) continue;
      const end = parseInt(m[2], 16);
      for (let at = parseInt(m[1], 16); at < end;) {
        CHUNK.fill(0);
        let got = 0;
        try {
          got = fs.readSync(fd, CHUNK, 0, Math.min(CHUNK.length, end - at), at);
        } catch {
          got = 0;
        }
        if (got <= 0) {
          at = (Math.floor(at / 4096) + 1) * 4096;
          continue;
        }
        for (let i = 0; i < (got + 7) >> 3; i++) view64[i] = chunk64[i] ^ KEY;
        CHUNK.fill(0);
        const shown = VIEW.subarray(0, got);
        needles.forEach((n, i) => {
          if (shown.indexOf(n) >= 0) found.push([i, line]);
        });
        VIEW.fill(0);
        at += got;
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  return found;
}

test('no raw track bytes left in the process after clear()', { skip: process.platform !== 'linux' }, async () => {
  const emu = await Emulator.start({ tracks: ['', '', ''] });
  const file = path.join(tempDir(), 'card.json');
  execFileSync(process.execPath, ['-e', `
    const t = process.argv.slice(1).map((h) => Buffer.from(h, 'hex').map((b) => b ^ ${MASK}).toString('latin1'));
    require('fs').writeFileSync(${JSON.stringify(file)}, JSON.stringify({ format: 1, tracks: t.map((text) => ({ text })) }));
  `, ...MASKED.map(hex)]);
  await emu.control(`card ${file}`);
  const dev = await tolvex.open(emu.data);
  let rawNeedles;
  try {
    const raw = await dev.readRaw({ timeout: 5000 });
    // 16 bytes past the start of each track's bits become needles, masked.
    rawNeedles = raw.tracks.slice(0, 2).flatMap((t) => {
      const first = t.findIndex((b) => b !== 0);
      assert.ok(t.length >= first + 24);
      return [8, 24].filter((k) => first + k + 16 <= t.length).map((k) => masked(t.subarray(first + k, first + k + 16)));
    });
    assert.ok(copies(rawNeedles).length > 0, 'the search finds the card while it is held');
    raw.clear();
    const card = await dev.read({ timeout: 5000 });
    assert.deepEqual(card.trackBytes.slice(0, 2).map(masked), MASKED);
    card.clear();
  } finally {
    await dev.close();
  }
  const rawHits = copies(rawNeedles);
  assert.deepEqual(rawHits, [], 'raw track bytes left in memory');
  const textHits = copies(MASKED);
  console.log(`track texts left in V8 strings and freed heap: ${textHits.length} copies`);
});
