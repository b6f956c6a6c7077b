'use strict';
// The track codec: raw track bits to track text and back.
//
// Raw track bytes in this package are always in read order: the first bit on
// the stripe is the most significant bit of the first byte, as a raw read
// delivers them and as card images store them. The library's encoder and
// MSR_Raw_Write take the opposite order (least significant bit first); the
// package reverses each byte's bits where the library needs it.

const native = require('./native');
const { DecodeError } = require('./errors');

const cardlib = require('./cardlib');

const PARITY_MODES = { none: 0, odd: 1, even: 2 };
const PARITY_NAMES = ['none', 'odd', 'even'];

function checkLayout({ width, parity, startSentinel, endSentinel }) {
  if (!Number.isInteger(width) || width < 4 || width > 7) {
    throw new RangeError(`width ${width}: a track format's width is 4 to 7`);
  }
  if (!(parity in PARITY_MODES)) {
    throw new RangeError(`parity ${parity}: parity is odd, even or none`);
  }
  const top = (1 << (parity !== 'none' ? width - 1 : width)) - 1;
  for (const [what, v] of [['startSentinel', startSentinel], ['endSentinel', endSentinel]]) {
    if (!Number.isInteger(v) || v < 0 || v > top) {
      throw new RangeError(`${what} ${v}: sentinels of this format are 0 to ${top}`);
    }
  }
  return Object.freeze({ width, parity, startSentinel, endSentinel });
}

/**
 * How a track's characters are laid out: width (bits per character, parity
 * bit included, 4 to 7), parity "odd", "even" or "none", and the sentinels as
 * character values before the offset (5 and 31 for ISO track 1, 11 and 15 for
 * ISO tracks 2 and 3).
 */
class TrackFormat {
  constructor({ width, parity, startSentinel, endSentinel, name = '' }, taken = null) {
    // `taken`: a layout as the card library gives it, kept as it is (a
    // detection reading may name sentinels its width cannot hold).
    this._layout = taken || checkLayout({ width, parity, startSentinel, endSentinel });
    this.name = name;
    Object.freeze(this);
  }

  get width() {
    return this._get().width;
  }

  get parity() {
    return this._get().parity;
  }

  get startSentinel() {
    return this._get().startSentinel;
  }

  get endSentinel() {
    return this._get().endSentinel;
  }

  _get() {
    return this._layout;
  }

  /** What the text adds to a character's value: 48 for widths 4 and 5, 32 for 6 and 7. */
  get offset() {
    return this.width <= 5 ? 48 : 32;
  }

  /** The codec's parity argument: 0 none, 1 odd, 2 even. */
  get parityMode() {
    return PARITY_MODES[this.parity];
  }

  get startChar() {
    return String.fromCharCode(this.offset + this.startSentinel);
  }

  get endChar() {
    return String.fromCharCode(this.offset + this.endSentinel);
  }

  /** The format as the card library takes it. */
  get cFormat() {
    return {
      width: this.width,
      parity: this.parityMode,
      start_sentinel: this.startSentinel,
      end_sentinel: this.endSentinel,
    };
  }

  /** Whether two formats lay characters out alike, whatever their names. */
  equals(other) {
    return (
      other instanceof TrackFormat &&
      other.width === this.width &&
      other.parity === this.parity &&
      other.startSentinel === this.startSentinel &&
      other.endSentinel === this.endSentinel
    );
  }

  toString() {
    return `TrackFormat(${this.name || `${this.width} bits, ${this.parity}, ${this.startSentinel}, ${this.endSentinel}`})`;
  }

  /** "iso1", "iso2" or "iso3". */
  static named(name) {
    const f = ISO_FORMATS[name];
    if (!f) throw new RangeError(`unknown track format ${JSON.stringify(name)} (known: iso1, iso2, iso3)`);
    return f;
  }

  /** A format from the card library's {width, parity, start_sentinel, end_sentinel}. */
  static fromC(c, name = '') {
    const layout = Object.freeze({
      width: c.width,
      parity: PARITY_NAMES[c.parity],
      startSentinel: c.start_sentinel,
      endSentinel: c.end_sentinel,
    });
    return new TrackFormat({ ...layout, name }, layout);
  }
}

// The ISO formats are the card library's table, asked for on first use.
class IsoFormat extends TrackFormat {
  constructor(name) {
    super({ width: 4, parity: 'none', startSentinel: 0, endSentinel: 0, name });
  }

  _get() {
    if (!cache[this.name]) {
      const c = cardlib.formatByName(this.name);
      cache[this.name] = TrackFormat.fromC(c, this.name)._layout;
    }
    return cache[this.name];
  }
}
const cache = {};

const ISO1 = new IsoFormat('iso1');
const ISO2 = new IsoFormat('iso2');
const ISO3 = new IsoFormat('iso3');
/** The three tracks' ISO formats, track 1 first. */
const ISO = Object.freeze([ISO1, ISO2, ISO3]);
const ISO_FORMATS = { iso1: ISO1, iso2: ISO2, iso3: ISO3 };

function asFormat(fmt) {
  if (typeof fmt === 'string') return TrackFormat.named(fmt);
  if (fmt instanceof TrackFormat) return fmt;
  throw new TypeError('a track format: a TrackFormat or "iso1", "iso2", "iso3"');
}

const REVERSED = new Uint8Array(256);
for (let b = 0; b < 256; b++) {
  let r = 0;
  for (let i = 0; i < 8; i++) if (b & (1 << i)) r |= 0x80 >> i;
  REVERSED[b] = r;
}

/** A copy of the bytes with each byte's bit order reversed (read order <-> write order). */
function reverseBits(data) {
  const src = Buffer.isBuffer(data) ? data : Buffer.from(data);
  const out = Buffer.alloc(src.length);
  for (let i = 0; i < src.length; i++) out[i] = REVERSED[src[i]];
  return out;
}

/** The text without its start and end sentinel, where it has them. */
function stripSentinels(text, fmt) {
  if (text.startsWith(fmt.startChar)) text = text.slice(1);
  if (text.endsWith(fmt.endChar)) text = text.slice(0, -1);
  return text;
}

/** Throws RangeError with the card library's reason when the format cannot hold the text. */
function checkText(text, fmt) {
  const why = cardlib.textProblem(fmt.cFormat, text);
  if (why !== null) throw new RangeError(why);
}

/**
 * Decodes one track's raw bytes (read order) into its text, start sentinel
 * through end sentinel; "" for no bytes. Throws DecodeError when the bits do
 * not decode: no start sentinel at the first bit, a parity error, no end
 * sentinel, or a wrong LRC character.
 */
function decodeTrack(raw, format = ISO2) {
  const fmt = asFormat(format);
  const data = Buffer.isBuffer(raw) ? raw : Buffer.from(raw);
  if (data.length > native.sizes.RAW_TRACK - 1) {
    throw new RangeError(`a raw track holds at most 255 bytes, not ${data.length}`);
  }
  if (data.length === 0) return '';
  // The library's buffers are zeroed once the text is out (card data).
  const buf = Buffer.alloc(native.sizes.RAW_TRACK);
  const text = Buffer.alloc(native.sizes.DECODED_TEXT);
  try {
    buf[0] = data.length;
    data.copy(buf, 1);
    const r = native.fn('MSR_DecodeTrack')(
      text, buf, fmt.width, fmt.parityMode, fmt.startSentinel, fmt.endSentinel);
    if (r < 0) {
      throw new DecodeError(`the raw bits do not decode in the ${fmt.name || 'given'} format`,
        { function: 'MSR_DecodeTrack' });
    }
    return native.textOf(text, 'latin1');
  } finally {
    buf.fill(0);
    text.fill(0);
    if (data !== raw) data.fill(0);
  }
}

/**
 * Encodes one track's text (with or without its sentinels) into raw bytes in
 * read order, sentinels and LRC added; the bytes end in one or two blank
 * bytes. RangeError for a character the format cannot hold or a text too
 * long for a track.
 */
function encodeTrack(text, format = ISO2) {
  const fmt = asFormat(format);
  if (typeof text !== 'string') throw new TypeError('a track text: a string');
  for (let i = 0; i < text.length; i++) {
    if (text.charCodeAt(i) > 255) throw new RangeError('track texts are 8-bit characters');
  }
  const data = stripSentinels(text, fmt);
  if (data === '') return Buffer.alloc(0);
  checkText(text, fmt);
  const buf = Buffer.alloc(native.sizes.ENCODED_TRACK);
  const input = native.cString(data, 'latin1');
  try {
    const n = native.fn('MSR_EncodeTrack')(
      input, buf, fmt.width, fmt.parityMode, fmt.startSentinel, fmt.endSentinel);
    if (n < 0) {
      throw new RangeError(
        `a track in the ${fmt.name || 'given'} format cannot hold ${data.length} characters`);
    }
    return reverseBits(buf.subarray(1, 1 + n));
  } finally {
    buf.fill(0);
    if (Buffer.isBuffer(input)) input.fill(0);
  }
}

/**
 * The readings of a track's raw bits (read order) by the card library's
 * format detection, best first: every width, parity and direction (a card
 * swiped the other way round), each {format (a TrackFormat, null for the
 * hexadecimal dump that comes last), direction "forward" or "backward",
 * score, found (the score reaches the library's threshold), passed and failed
 * (the checks by name), parityErrors, text, description, bits (forward, from
 * the start sentinel on, for decodeTrack in that format)}. [] for blank bits.
 */
function detectFormat(raw) {
  return cardlib.detect(raw).map((r) => ({
    ...r,
    format: r.format.width === 8 ? null : TrackFormat.fromC(r.format, cardlib.formatName(r.format, 2)),
  }));
}

module.exports = {
  REVERSED,
  detectFormat,
  TrackFormat,
  ISO,
  ISO1,
  ISO2,
  ISO3,
  asFormat,
  checkText,
  reverseBits,
  stripSentinels,
  decodeTrack,
  encodeTrack,
};
