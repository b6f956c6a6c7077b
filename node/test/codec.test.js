'use strict';
// The track codec through the library: texts to raw bits in read order and back.

const test = require('node:test');
const assert = require('node:assert/strict');
require('./helpers');
const tolvex = require('..');

test('texts round-trip through the raw bits of their format', () => {
  const own = new tolvex.TrackFormat({ width: 6, parity: 'none', startSentinel: 1, endSentinel: 2 });
  for (const [text, format] of [
    ['%B4000001234567899^SAMPLE/CARD^2912101?', 'iso1'],
    [';4000001234567899=2912101?', tolvex.ISO2],
    ['1234', 'iso3'], // sentinels added
    ['!ABC"', own],
  ]) {
    const raw = tolvex.encodeTrack(text, format);
    const fmt = typeof format === 'string' ? tolvex.TrackFormat.named(format) : format;
    const expected = text.startsWith(fmt.startChar) ? text : `${fmt.startChar}${text}${fmt.endChar}`;
    assert.equal(tolvex.decodeTrack(raw, format), expected);
  }
  assert.deepEqual(tolvex.encodeTrack(';?'), Buffer.alloc(0));
  assert.equal(tolvex.decodeTrack(Buffer.alloc(0)), '');
});

test('raw bytes are in read order: the first bit on the stripe is the top bit', () => {
  // ";" at width 5 is 11 with odd parity: bits 1 1 0 1 0, least significant first.
  assert.equal(tolvex.encodeTrack(';1?')[0] >> 3, 0b11010);
  assert.deepEqual(tolvex.reverseBits(Buffer.from([0x01, 0x80, 0xd4])), Buffer.from([0x80, 0x01, 0x2b]));
});

test('what does not decode, and what the format cannot hold', () => {
  const raw = tolvex.encodeTrack(';1234?');
  const flipped = Buffer.from(raw);
  flipped[1] ^= 0x10;
  for (const bad of [flipped, Buffer.from([0xff]), raw.subarray(0, 2)]) {
    assert.throws(() => tolvex.decodeTrack(bad), tolvex.DecodeError);
  }
  assert.throws(() => tolvex.decodeTrack(Buffer.alloc(256)), RangeError);
  assert.throws(() => tolvex.encodeTrack(';12A4?'), /'A' \(0x41\) is not a character/);
  assert.throws(() => tolvex.encodeTrack('1'.repeat(250)), RangeError);
  assert.throws(() => tolvex.encodeTrack('x', 'iso4'), /unknown track format/);
  assert.throws(() => new tolvex.TrackFormat({ width: 8, parity: 'odd', startSentinel: 0, endSentinel: 1 }), RangeError);
});

test('a raw card decodes track by track; a track that does not decode is blank', () => {
  const raw = tolvex.RawCard.encode(['%A1^B?', ';1234?', '']);
  const broken = new tolvex.RawCard([raw.track1, Buffer.from([0xff, 0xff]), raw.track3]);
  const card = broken.decode();
  assert.deepEqual(card.tracks, ['%A1^B?', '', '']);
  assert.equal(card.decoded, true);
});

test('format detection finds a card swiped backwards, and its bits decode in the format found', () => {
  const raw = tolvex.encodeTrack(';4000001234567899=2912101?');
  const backwards = tolvex.reverseBits(Buffer.from([...raw].reverse()));
  assert.throws(() => tolvex.decodeTrack(backwards), tolvex.DecodeError);
  const [best] = tolvex.detectFormat(backwards);
  assert.ok(best.found && best.format.equals(tolvex.ISO2), best.description);
  assert.equal(best.direction, 'backward');
  assert.equal(tolvex.decodeTrack(best.bits, best.format), ';4000001234567899=2912101?');
  const all = tolvex.detectFormat(Buffer.from([0x5a, 0x3c]));
  assert.ok(all.every((r) => !r.found) && all[all.length - 1].format === null);
  assert.deepEqual(tolvex.detectFormat(Buffer.alloc(3)), []);
});

test('a licence track: its fields, and its printed form masked', () => {
  const card = new tolvex.Card(['', ';6360231234567890=2412198001011?', '']);
  assert.deepEqual(card.trackLicence(2), { layout: 'aamva-track2', fields: {
    issuer_number: '636023', licence_number: '***********', expiry: '2412', date_of_birth: '********' } });
  assert.equal(card.trackLicence(2, { showPrivate: true }).fields.date_of_birth, '19800101');
  assert.ok(!String(card).includes('1234567890') && !String(card).includes('19800101'), String(card));
});
