'use strict';
// Tolvex: read and write magnetic-stripe cards from Node.js and Electron.
//
//   const tolvex = require('tolvex');
//   const dev = await tolvex.open('auto');   // "COM3", "/dev/ttyUSB0", "HID", "HID:<path>"
//   const card = await dev.read({ timeout: 30000 });
//   await dev.close();
//
// The library holds one link per process, so one Device is open at a time.

const native = require('./lib/native');
const { exclusive } = require('./lib/link');
const errors = require('./lib/errors');
const codec = require('./lib/codec');
const cards = require('./lib/cards');
const device = require('./lib/device');
const { CardImage } = require('./lib/image');
const { watch, Watch } = require('./lib/watch');

/** The loaded library's version, "2.1.0" (tolvex_version). */
function version() {
  const v = native.fn('tolvex_version')();
  return `${v >>> 16}.${(v >>> 8) & 0xff}.${v & 0xff}`;
}

/** The loaded library's version text, "Tolvex v2.0" (MSR_GetDLL_Ver). */
function libraryVersionText() {
  const b = Buffer.alloc(native.sizes.VERSION_BUFFER);
  native.fn('MSR_GetDLL_Ver')(b);
  return native.textOf(b, 'latin1');
}

/** The file the library was loaded from (loading it if needed). */
function libraryPath() {
  return native.library().path;
}

const TRACE_DATA = 1;
let traceKeep = null;

/**
 * Traces every frame sent and every reply received into the file at `path`
 * (null stops). Card data shows as its length only unless `data`.
 */
function traceFile(path, { data = false } = {}) {
  return exclusive(async () => {
    const ok = await native.callAsync('tolvex_trace_file', path ?? null, data ? TRACE_DATA : 0);
    if (ok !== 1) throw new errors.TolvexError(`cannot trace into ${path}`, { function: 'tolvex_trace_file' });
  });
}

/**
 * Calls `callback(line)` for every trace line (null stops). Card data shows
 * as its length only unless `data`.
 */
function trace(callback, { data = false } = {}) {
  if (callback !== null && typeof callback !== 'function') {
    return Promise.reject(new TypeError('trace: a function, or null to stop'));
  }
  return exclusive(async () => {
    const { traceFn } = native.library();
    native.fn('tolvex_trace_callback');
    const old = traceKeep;
    if (callback === null) {
      await native.callAsync('tolvex_trace_callback', null, null, 0);
      traceKeep = null;
    } else {
      const report = callback;
      const registered = native.koffi.register((_context, line) => {
        try {
          report(line);
        } catch (e) {
          // an exception must not unwind through the library
        }
      }, native.koffi.pointer(traceFn));
      await native.callAsync('tolvex_trace_callback', registered, null, data ? TRACE_DATA : 0);
      traceKeep = registered;
    }
    if (old !== null) native.koffi.unregister(old);
  });
}

module.exports = {
  open: device.open,
  Device: device.Device,
  listDevices: device.listDevices,
  watch,
  Watch,
  version,
  libraryVersionText,
  libraryPath,
  trace,
  traceFile,
  Card: cards.Card,
  RawCard: cards.RawCard,
  CardImage,
  TrackFormat: codec.TrackFormat,
  ISO: codec.ISO,
  ISO1: codec.ISO1,
  ISO2: codec.ISO2,
  ISO3: codec.ISO3,
  decodeTrack: codec.decodeTrack,
  encodeTrack: codec.encodeTrack,
  reverseBits: codec.reverseBits,
  detectFormat: codec.detectFormat,
  TolvexError: errors.TolvexError,
  LibraryNotFound: errors.LibraryNotFound,
  LinkError: errors.LinkError,
  DeviceNotFound: errors.DeviceNotFound,
  LinkBusy: errors.LinkBusy,
  NoAnswer: errors.NoAnswer,
  ProtocolError: errors.ProtocolError,
  ReadFailed: errors.ReadFailed,
  WriteFailed: errors.WriteFailed,
  VerifyMismatch: errors.VerifyMismatch,
  NoCard: errors.NoCard,
  Cancelled: errors.Cancelled,
  InvalidArgument: errors.InvalidArgument,
  DecodeError: errors.DecodeError,
  CardImageError: errors.CardImageError,
};
