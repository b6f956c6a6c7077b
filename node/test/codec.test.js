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
