'use strict';
// What a read gives: Card (track texts) and RawCard (raw track bytes).
//
// Card data and JavaScript's memory: strings cannot be overwritten, and V8
// frees them without wiping, so a Card's texts may stay in the process's
// memory until the garbage collector's space is reused. The wipeable form is
// a Buffer: card.trackBytes (the texts' 8-bit bytes) and rawCard.tracks, which
// clear() fills with zeros. The Buffers the library filled are zeroed as soon
// as they have been converted (fromBuffers), and so are the codec's.

const util = require('util');
const codec = require('./codec');
const cardlib = require('./cardlib');
const native = require('./native');
const { DecodeError } = require('./errors');

function three(items, blank, what) {
  const t = Array.from(items ?? []);
  if (t.length > 3) throw new RangeError(`a card has three tracks, not ${t.length} ${what}`);
  while (t.length < 3) t.push(blank);
  return t;
}

/** Fills Buffers with zeros: the library's copies of card data, once converted. */
function wipeBuffers(buffers) {
  for (const b of buffers) b.fill(0);
}

// A track text buffer's bytes through "?" (or up to the NUL), copied into a
// Buffer of its own (never the shared pool, whose other slices a fill would
// not reach); empty when blank.
function textBytes(buf) {
  if (buf[0] === 0) return Buffer.alloc(0);
  const q = buf.indexOf(0x3f);
  let end = q >= 0 ? q + 1 : buf.indexOf(0);
  if (end < 0) end = buf.length;
  const out = Buffer.alloc(end);
  buf.copy(out, 0, 0, end);
  return out;
}

function checkFormats(formats) {
  if (!Array.isArray(formats) || formats.length !== 3) {
    throw new RangeError('three track formats, one per track');
  }
}

/**
 * The three track texts of a card, as a read delivers them: start sentinel
 * through end sentinel, "" for a blank track or one the device could not read.
 * `decoded` is true when the texts were decoded from a raw read (so their LRC
 * characters were checked). Its printed forms (toString, util.inspect, JSON)
 * mask the account number of ISO tracks; the texts themselves are whole.
 */
class Card {
  constructor(tracks = ['', '', ''], { decoded = false, trackBytes = null } = {}) {
    this.tracks = Object.freeze(three(tracks, '', 'texts').map((t) => String(t ?? '')));
    this.decoded = Boolean(decoded);
    const bytes = trackBytes ?? this.tracks.map((t) => {
      const b = Buffer.alloc(t.length);
      b.write(t, 'latin1');
      return b;
    });
    Object.defineProperty(this, 'trackBytes', { value: Object.freeze(bytes), enumerable: false });
    Object.freeze(this);
  }

  /**
   * The card in the library's three text buffers; the buffers are zeroed once
   * converted.
   */
  static fromBuffers(buffers, { decoded = false } = {}) {
    try {
      const bytes = buffers.map(textBytes);
      return new Card(bytes.map((b) => b.toString('latin1')), { decoded, trackBytes: bytes });
    } finally {
      wipeBuffers(buffers);
    }
  }

  /**
   * Zeros trackBytes (the texts' 8-bit bytes, the wipeable form of the card).
   * The texts are strings, which cannot be wiped: they stay in memory until
   * the garbage collector reuses it. Keep the bytes, and clear once done.
   */
  clear() {
    wipeBuffers(this.trackBytes);
  }

  get track1() {
    return this.tracks[0];
  }

  get track2() {
    return this.tracks[1];
  }

  get track3() {
    return this.tracks[2];
  }

  /** The texts with the account number of each ISO track masked (the card library's rule). */
  get maskedTracks() {
    return this.tracks.map((t, i) => cardlib.maskedText(i + 1, t));
  }

  /**
   * The ISO fields of track 1, 2 or 3 as the card library parses them, or
   * null when the track is in no known layout. `pan` is the whole number (not
   * shown by util.inspect or JSON), `panMasked` the masked one; `lrcOk` is
   * known for texts decoded from a raw read.
   */
  trackIso(track) {
    if (track !== 1 && track !== 2 && track !== 3) throw new RangeError(`track ${track}: tracks are 1, 2 and 3`);
    const text = this.tracks[track - 1];
    if (!text) return null;
    const f = cardlib.isoFields(track, text, this.decoded ? true : null);
    if (f === null) return null;
    const { pan, ...shown } = f;
    Object.defineProperty(shown, 'pan', { value: pan, enumerable: false });
    return Object.freeze(shown);
  }

  /**
   * The driver's licence fields (the AAMVA layouts) of track 1, 2 or 3:
   * {layout, fields: {name: value}}, or null. The licence number, the date of
   * birth and track 3's ID number come masked unless `showPrivate`.
   */
  trackLicence(track, { showPrivate = false } = {}) {
    if (track !== 1 && track !== 2 && track !== 3) throw new RangeError(`track ${track}: tracks are 1, 2 and 3`);
    const text = this.tracks[track - 1];
    return text ? cardlib.aamvaFields(track, text, showPrivate) : null;
  }

  /** The card's ISO fields: those of track 1 (which has the name), else track 2, else track 3. */
  get iso() {
    for (const t of [1, 2, 3]) {
      const f = this.trackIso(t);
      if (f !== null) return f;
    }
    return null;
  }

  /** The printed form: the texts with their account numbers masked. */
  toString() {
    return `Card(${this.maskedTracks.map((t) => JSON.stringify(t)).join(', ')})`;
  }

  [util.inspect.custom](depth, options, inspect = util.inspect) {
    return `Card ${inspect({ tracks: this.maskedTracks, decoded: this.decoded }, options)}`;
  }

  toJSON() {
    return { tracks: this.maskedTracks, decoded: this.decoded };
  }

  /** Whether the two cards hold the same texts. */
  equals(other) {
    return other instanceof Card && this.tracks.every((t, i) => t === other.tracks[i]);
  }
}

/**
 * The raw bytes of a card's three tracks in read order (first bit on the
 * stripe = most significant bit of the first byte); an empty Buffer for a
 * blank track. Device.writeRaw takes them as they are.
 */
class RawCard {
  constructor(tracks = [Buffer.alloc(0), Buffer.alloc(0), Buffer.alloc(0)]) {
    // Copies of their own (Buffer.alloc, never the shared pool), which clear() zeros.
    const t = three(tracks, Buffer.alloc(0), 'raw tracks').map((x) => {
      const src = Buffer.isBuffer(x) ? x : Buffer.from(x ?? []);
      const own = Buffer.alloc(src.length);
      src.copy(own);
      return own;
    });
    t.forEach((x, i) => {
      if (x.length > 255) throw new RangeError(`raw track ${i + 1}: at most 255 bytes, not ${x.length}`);
    });
    this.tracks = Object.freeze(t);
    Object.freeze(this);
  }

  /** The card in the library's three raw buffers (count byte, then the bytes); zeroed once converted. */
  static fromBuffers(buffers) {
    try {
      return new RawCard(buffers.map((b) => b.subarray(1, 1 + b[0])));
    } finally {
      wipeBuffers(buffers);
    }
  }

  /**
   * The library's three raw write buffers of the card (count byte, then each
   * byte's bits reversed, the order the raw write takes). Zero them
   * (wipeBuffers) once the write has been sent.
   */
  writeBuffers() {
    return this.tracks.map((t) => {
      const b = Buffer.alloc(native.sizes.RAW_TRACK);
      b[0] = t.length;
      for (let i = 0; i < t.length; i++) b[1 + i] = codec.REVERSED[t[i]];
      return b;
    });
  }

  /** Zeros the raw tracks in place (they become blank bytes of the same length). */
  clear() {
    wipeBuffers(this.tracks);
  }

  get track1() {
    return this.tracks[0];
  }

  get track2() {
    return this.tracks[1];
  }

  get track3() {
    return this.tracks[2];
  }

  /**
   * The track texts, each track decoded in its format (ISO by default). A
   * track that does not decode, or is blank, is "" in the Card; decodeTrack
   * tells the two apart.
   */
  decode(formats = codec.ISO) {
    checkFormats(formats);
    const texts = this.tracks.map((raw, i) => {
      try {
        return codec.decodeTrack(raw, formats[i]);
      } catch (e) {
        if (e instanceof DecodeError) return '';
        throw e;
      }
    });
    return new Card(texts, { decoded: true });
  }

  /** The raw bytes of track texts (a Card or three strings), each encoded in its format. */
  static encode(card, formats = codec.ISO) {
    checkFormats(formats);
    const texts = card instanceof Card ? card.tracks : three(card, '', 'texts');
    return new RawCard(texts.map((t, i) => (t ? codec.encodeTrack(t, formats[i]) : Buffer.alloc(0))));
  }

  [util.inspect.custom]() {
    const lengths = this.tracks.map((t) => t.length);
    return `RawCard { bytes: [ ${lengths.join(', ')} ] }`;
  }
}

module.exports = { Card, RawCard, wipeBuffers };
