'use strict';
// The card library (tolvex_card.dll, libtolvex_card.so.2): what the tracks
// of a card mean. ISO fields, masking, the ISO track formats and card images
// are the library's; the package only converts to and from JavaScript.
//
// It is looked for, in this order:
//   1. the file named by TOLVEX_CARD_LIBRARY (then nothing else is tried);
//   2. beside the driver library, when that was loaded from a file;
//   3. inside this package (native/<platform>-<arch>, then its top folder);
//   4. the system's search path.
// Its calls keep no state and may overlap: they run on the JavaScript thread.

const path = require('path');
const native = require('./native');
const { packageFolders } = require('./locate');
const { LibraryNotFound, TolvexError } = require('./errors');

const koffi = native.koffi;
const ENV_VARIABLE = 'TOLVEX_CARD_LIBRARY';

const OK = 0;
const REFUSED = -1;
const SMALL_BUFFER = -2;
const SHOW_PAN = 1;
const LRC_UNKNOWN = -1;
const MESSAGE_SIZE = 768;

const { struct, u8 } = native;

const Format = struct('tolvex_card_format', {
  width: 'int',
  parity: 'int',
  start_sentinel: 'int',
  end_sentinel: 'int',
});

const Iso = struct('tolvex_card_iso', {
  layout: koffi.array('char', 12),
  pan: koffi.array('char', 20),
  pan_length: 'int',
  luhn_ok: 'int',
  lrc_ok: 'int',
  has_name: 'int',
  name: u8(27),
  has_expiry: 'int',
  expiry: koffi.array('char', 5),
  has_service_code: 'int',
  service_code: koffi.array('char', 4),
  has_format_code: 'int',
  format_code: koffi.array('char', 3),
  discretionary: u8(256),
});

const Track = struct('tolvex_card_track', {
  has_text: 'int',
  text_length: 'int',
  text: u8(122),
  has_raw: 'int',
  raw_length: 'int',
  raw: u8(255),
  has_format: 'int',
  format: Format,
});

const Image = struct('tolvex_card_image', {
  tracks: koffi.array(Track, 3, 'Array'),
  coercivity: 'int',
  description: u8(1024),
});

const AamvaField = struct('tolvex_card_aamva_field', {
  name: koffi.array('char', 20),
  value: koffi.array('char', 80),
});

const Aamva = struct('tolvex_card_aamva', {
  layout: koffi.array('char', 16),
  count: 'int',
  fields: koffi.array(AamvaField, 15, 'Array'),
});

const Reading = struct('tolvex_card_reading', {
  format: Format,
  direction: 'int',
  start_bit: 'int',
  end_bit: 'int',
  score: 'int',
  found: 'int',
  passed: 'unsigned int',
  failed: 'unsigned int',
  parity_errors: 'int',
  first_parity_error: 'int',
  text_length: 'int',
  text: u8(511),
  description: koffi.array('char', 96),
});
const DETECT_MAX = 8;

// name: [result type, argument types], every export of the card library.
const CARD_PROTOTYPES = {
  tolvex_card_version: ['unsigned int', []],
  tolvex_card_iso_format: ['int', ['int', '_Out_ tolvex_card_format *']],
  tolvex_card_format_by_name: ['int', ['const char *', '_Out_ tolvex_card_format *']],
  tolvex_card_format_name: ['int', ['const tolvex_card_format *', 'int', 'uint8_t *', 'int']],
  tolvex_card_text_check: ['int', ['const tolvex_card_format *', 'const uint8_t *', 'int', 'uint8_t *', 'int']],
  tolvex_card_iso_fields: ['int', ['int', 'const uint8_t *', 'int', 'int', '_Out_ tolvex_card_iso *']],
  tolvex_card_masked_text: ['int', ['int', 'const uint8_t *', 'uint8_t *', 'int']],
  tolvex_card_mask_pan: ['int', ['const char *', 'uint8_t *', 'int']],
  tolvex_card_luhn_ok: ['int', ['const char *']],
  tolvex_card_aamva_fields: ['int', ['int', 'const uint8_t *', 'int', '_Out_ tolvex_card_aamva *']],
  tolvex_card_detect: ['int', ['const uint8_t *', 'int', 'uint8_t *', 'int', '_Out_ int *']],
  tolvex_card_detect_bits: ['int', ['const uint8_t *', 'int', 'int', 'int', 'uint8_t *', 'int']],
  tolvex_card_image_read: ['int', ['const uint8_t *', 'int', 'const char *', '_Out_ tolvex_card_image *', 'uint8_t *', 'int']],
  tolvex_card_image_write: ['int', ['const tolvex_card_image *', 'uint8_t *', 'int', '_Out_ int *']],
};

function libraryFileNames(platform = process.platform) {
  return platform === 'win32' ? ['tolvex_card.dll'] : ['libtolvex_card.so.2', 'libtolvex_card.so'];
}

function bind(lib, where) {
  const conv = native.convention();
  const fns = {};
  for (const [name, [result, args]] of Object.entries(CARD_PROTOTYPES)) {
    try {
      fns[name] = conv ? lib.func(conv, name, result, args) : lib.func(name, result, args);
    } catch (e) {
      throw new LibraryNotFound(`${where} is not the Tolvex card library: it has no ${name}`, [where]);
    }
  }
  return { lib, path: where, fns };
}

/** Beside the driver library, when that was loaded from a file, then the package's folders. */
function folders() {
  const driver = native.library().path;
  const out = path.isAbsolute(driver) ? [path.dirname(driver)] : [];
  for (const folder of packageFolders()) if (!out.includes(folder)) out.push(folder);
  return out;
}

function load() {
  return native.loadFirst({
    what: 'the Tolvex card library',
    variable: ENV_VARIABLE,
    folders,
    names: libraryFileNames(),
    bind,
    advice: `Set ${ENV_VARIABLE} to its path, or install it beside the driver library.`,
  });
}

let loaded = null;

function library() {
  if (loaded === null) loaded = load();
  return loaded;
}

function fn(name) {
  return library().fns[name];
}

const text8 = (bytes, length) => Buffer.from(bytes.buffer, bytes.byteOffset, length).toString('latin1');
const cText = (bytes) => {
  const b = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
  const end = b.indexOf(0);
  return b.toString('latin1', 0, end < 0 ? b.length : end);
};

function unexpected(name, r) {
  return new TolvexError(`${name} gave ${r}`, { function: name, code: r });
}

/** {width, parity (0, 1, 2), start_sentinel, end_sentinel} of "iso1", "iso2" or "iso3". */
function formatByName(name) {
  const out = {};
  const r = fn('tolvex_card_format_by_name')(name, out);
  if (r === REFUSED) return null;
  if (r !== OK) throw unexpected('tolvex_card_format_by_name', r);
  return out;
}

/** "iso1", "iso2", "iso3" for an ISO format on that track, else "". */
function formatName(format, track) {
  const out = Buffer.alloc(8);
  const r = fn('tolvex_card_format_name')(format, track, out, out.length);
  if (r !== OK) throw unexpected('tolvex_card_format_name', r);
  return native.textOf(out);
}

/** null when the text can be written in the format, else the reason. */
function textProblem(format, text) {
  const data = Buffer.from(text, 'latin1');
  const why = Buffer.alloc(128);
  const r = fn('tolvex_card_text_check')(format, data, data.length, why, why.length);
  if (r === OK) return null;
  if (r === REFUSED) return native.textOf(why, 'latin1');
  throw unexpected('tolvex_card_text_check', r);
}

/** The ISO fields of a track's text, or null when it is in no layout. lrc: true, false or null. */
function isoFields(track, text, lrc) {
  if (text.length > 255) return null;
  const data = native.cString(text, 'latin1');
  const lrcCode = lrc === null || lrc === undefined ? LRC_UNKNOWN : lrc ? 1 : 0;
  const shown = {};
  const masked = {};
  const r = fn('tolvex_card_iso_fields')(track, data, lrcCode, SHOW_PAN, shown);
  if (r === 0) return null;
  if (r !== 1) throw unexpected('tolvex_card_iso_fields', r);
  fn('tolvex_card_iso_fields')(track, data, lrcCode, 0, masked);
  return {
    layout: shown.layout,
    pan: shown.pan,
    panMasked: masked.pan,
    panLength: shown.pan_length,
    name: shown.has_name ? cText(shown.name) : null,
    expiry: shown.has_expiry ? shown.expiry : null,
    serviceCode: shown.has_service_code ? shown.service_code : null,
    formatCode: shown.has_format_code ? shown.format_code : null,
    discretionary: cText(shown.discretionary),
    luhnOk: shown.luhn_ok === 1,
    lrcOk: shown.lrc_ok === LRC_UNKNOWN ? null : shown.lrc_ok === 1,
  };
}

/** The text with its account number masked when it is in a layout of the track. */
function maskedText(track, text) {
  if (text.length > 255) return `[${text.length} characters]`;
  const data = native.cString(text, 'latin1');
  const out = Buffer.alloc(data.length);
  const r = fn('tolvex_card_masked_text')(track, data, out, out.length);
  if (r !== OK) throw unexpected('tolvex_card_masked_text', r);
  return native.textOf(out, 'latin1');
}

function maskPan(pan) {
  const out = Buffer.alloc(Buffer.byteLength(pan) + 1);
  const r = fn('tolvex_card_mask_pan')(pan, out, out.length);
  if (r !== OK) throw unexpected('tolvex_card_mask_pan', r);
  return native.textOf(out);
}

function luhnOk(digits) {
  return fn('tolvex_card_luhn_ok')(digits) === 1;
}

/** The AAMVA licence fields of a track's text: {layout, fields: {name: value}}, or null. */
function aamvaFields(track, text, showPrivate) {
  if (text.length > 255) return null;
  const out = {};
  const r = fn('tolvex_card_aamva_fields')(track, native.cString(text, 'latin1'), showPrivate ? SHOW_PAN : 0, out);
  if (r === 0) return null;
  if (r !== 1) throw unexpected('tolvex_card_aamva_fields', r);
  const fields = {};
  for (const f of out.fields.slice(0, out.count)) fields[f.name] = f.value;
  return { layout: out.layout, fields };
}

const CHECKS = ['parity', 'startSentinel', 'endSentinel', 'lrc', 'characters', 'leadingZeros', 'trailingZeros'];
const checks = (bits) => CHECKS.filter((_, i) => bits & (1 << i));

/**
 * The readings of raw bits (read order), best first: {format (C form),
 * direction, startBit, endBit, score, found, passed, failed, parityErrors,
 * firstParityError, text, description, bits (as the codec reads them)}.
 */
function detect(raw) {
  const data = Buffer.from(raw);
  if (data.length > 255) throw new RangeError(`a raw track holds at most 255 bytes, not ${data.length}`);
  const size = koffi.sizeof(Reading);
  const buf = Buffer.alloc(size * DETECT_MAX);
  const count = [0];
  const r = fn('tolvex_card_detect')(data, data.length, buf, DETECT_MAX, count);
  if (r !== OK) throw unexpected('tolvex_card_detect', r);
  const readings = [];
  for (let i = 0; i < count[0]; i++) {
    const x = koffi.decode(buf, i * size, Reading);
    const bits = Buffer.alloc(data.length + 1);
    const b = fn('tolvex_card_detect_bits')(data, data.length, x.direction, x.start_bit, bits, bits.length);
    readings.push({
      format: x.format,
      direction: x.direction === 1 ? 'backward' : 'forward',
      startBit: x.start_bit,
      endBit: x.end_bit,
      score: x.score,
      found: x.found === 1,
      passed: checks(x.passed),
      failed: checks(x.failed),
      parityErrors: x.parity_errors,
      firstParityError: x.first_parity_error,
      text: text8(x.text, x.text_length),
      description: x.description,
      bits: b === OK ? bits.subarray(1, 1 + bits[0]) : null,
    });
  }
  return readings;
}

/**
 * Reads a card image document: {tracks: [{text, raw, format}] x3, coercivity,
 * description}, or throws with the library's "SOURCE:LINE: key.path: reason".
 */
function imageRead(json, source, Refusal) {
  const doc = Buffer.from(json, 'utf8');
  const out = {};
  const message = Buffer.alloc(MESSAGE_SIZE);
  const r = fn('tolvex_card_image_read')(doc, doc.length, source, out, message, message.length);
  if (r === REFUSED) throw new Refusal(native.textOf(message), { function: 'tolvex_card_image_read' });
  if (r !== OK) throw unexpected('tolvex_card_image_read', r);
  return {
    tracks: out.tracks.map((t) => ({
      text: t.has_text ? text8(t.text, t.text_length) : null,
      raw: t.has_raw ? Buffer.from(t.raw.buffer, t.raw.byteOffset, t.raw_length) : null,
      format: t.has_format ? t.format : null,
    })),
    coercivity: out.coercivity,
    description: native.textOf(Buffer.from(out.description.buffer, out.description.byteOffset, out.description.length)),
  };
}

/** The document of an image in the shape imageRead gives. */
function imageWrite(image, Refusal) {
  const fill = (src, size) => {
    const a = new Uint8Array(size);
    a.set(src.subarray(0, size));
    return a;
  };
  const struct = {
    tracks: image.tracks.map((t) => {
      const text = Buffer.from(t.text ?? '', 'latin1');
      const raw = Buffer.from(t.raw ?? []);
      return {
        has_text: t.text !== null && t.text !== undefined ? 1 : 0,
        text_length: text.length,
        text: fill(text, 122),
        has_raw: t.raw ? 1 : 0,
        raw_length: raw.length,
        raw: fill(raw, 255),
        has_format: t.format ? 1 : 0,
        format: t.format ?? { width: 0, parity: 0, start_sentinel: 0, end_sentinel: 0 },
      };
    }),
    coercivity: image.coercivity,
    description: fill(Buffer.from(image.description ?? '', 'utf8'), 1024),
  };
  let size = 4096;
  for (;;) {
    const out = Buffer.alloc(size);
    const length = [0];
    const r = fn('tolvex_card_image_write')(struct, out, out.length, length);
    if (r === OK) return out.toString('utf8', 0, length[0]);
    if (r === SMALL_BUFFER) {
      size = length[0] + 1;
      continue;
    }
    if (r === REFUSED) throw new Refusal('a track text that its format cannot hold', { function: 'tolvex_card_image_write' });
    throw unexpected('tolvex_card_image_write', r);
  }
}

module.exports = {
  ENV_VARIABLE,
  CARD_PROTOTYPES,
  structs: Object.freeze({ Format, Iso, Track, Image, AamvaField, Aamva, Reading }),
  libraryFileNames,
  library,
  formatByName,
  formatName,
  textProblem,
  isoFields,
  maskedText,
  maskPan,
  luhnOk,
  aamvaFields,
  detect,
  imageRead,
  imageWrite,
};
