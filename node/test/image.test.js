'use strict';
// Card images through the card library: what a read gives, saved and loaded
// again, written back to a card; refusals that say where and why.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Emulator, SAMPLE, tempDir } = require('./helpers');
const tolvex = require('..');

test.afterEach(() => Emulator.stopAll());

test('a card read, saved as an image, loaded and written to a blank card gives the same card', async () => {
  const emu = await Emulator.start();
  const dev = await tolvex.open(emu.data);
  try {
    const card = await dev.read({ timeout: 5000 });
    const raw = await dev.readRaw({ timeout: 5000 });
    const file = path.join(tempDir(), 'card.json');
    await tolvex.CardImage.fromCard(card, raw, { coercivity: 'low', description: 'kiosk copy' }).save(file);
    const image = await tolvex.CardImage.load(file);
    assert.deepEqual(image.toCard().tracks, SAMPLE);
    assert.deepEqual(image.toRaw().tracks, raw.tracks);
    assert.deepEqual([image.coercivity, image.description], ['low', 'kiosk copy']);
    assert.equal(image.serialize(), fs.readFileSync(file, 'utf8'));
    // The account number's file: its owner's only, and nothing left beside it.
    if (process.platform !== 'win32') assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.deepEqual(fs.readdirSync(path.dirname(file)), ['card.json']);

    await emu.control('blank');
    await dev.writeImage(image, { verify: true, timeout: 5000 });
    assert.equal(await dev.coercivity(), 'low');
    assert.deepEqual((await dev.read({ timeout: 5000 })).tracks, SAMPLE);
    // Texts only: written as texts.
    await emu.control('blank');
    await dev.writeImage(tolvex.CardImage.fromCard(card), { verify: true, timeout: 5000 });
    assert.deepEqual((await dev.read({ timeout: 5000 })).tracks, SAMPLE);
  } finally {
    await dev.close();
  }
});

test('an image of its own format keeps it; raw bits that do not decode give no text', () => {
  const own = new tolvex.TrackFormat({ width: 6, parity: 'none', startSentinel: 1, endSentinel: 2 });
  const image = new tolvex.CardImage({
    tracks: [{ text: '!ABC"', format: own }, { raw: Buffer.from([0xff, 0x00]) }, { text: ';12?', format: 'iso3' }],
  });
  const back = tolvex.CardImage.parse(image.serialize());
  assert.ok(back.tracks[0].format.equals(own));
  assert.deepEqual(back.toCard().tracks, ['!ABC"', '', ';12?']);
  assert.equal(back.tracks[2].format.name, 'iso3');
});

test('a refused image names the file, the line, the key and the reason', async () => {
  const dir = tempDir();
  for (const [doc, message] of [
    ['{\n  "format": 1,\n  "tracks": [null, {"raw": "d4 4"}]\n}', 'card.json:3: tracks[1].raw: "d4 4" is not hexadecimal byte pairs'],
    ['{"format": 2, "tracks": []}', 'card.json:1: format: card image format 2 is not supported'],
    ['{"format": 1, "tracks": [', 'card.json:1: '],
  ]) {
    const file = path.join(dir, 'card.json');
    fs.writeFileSync(file, doc);
    const e = await tolvex.CardImage.load(file).catch((x) => x);
    assert.ok(e instanceof tolvex.CardImageError, e);
    assert.ok(e.message.startsWith(path.join(dir, message)), e.message);
  }
  assert.throws(() => new tolvex.CardImage({ tracks: [{ text: '%~?' }] }).serialize(), tolvex.CardImageError);
});
