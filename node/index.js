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
const errors = require('./lib/errors');
const codec = require('./lib/codec');
const cards = require('./lib/cards');
const device = require('./lib/device');
const { CardImage } = require('./lib/image');
const { watch, Watch } = require('./lib/watch');

/** The loaded library's version, "MAJOR.MINOR.PATCH" (tolvex_version). */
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
 * (null stops), on every open Device and each one opened while it is on.
 * Card data shows as its length only unless `data`. Each link writes the
 * file afresh: trace into one file while one Device is open.
 */
async function traceFile(path, { data = false } = {}) {
  device.setTrace(path === null || path === undefined ? null : { file: path, flags: data ? TRACE_DATA : 0 });
}

/**
 * Calls `callback(line)` for every trace line of every open Device and each
 * one opened while it is on (null stops). Card data shows as its length only
 * unless `data`.
 */
async function trace(callback, { data = false } = {}) {
  if (callback !== null && typeof callback !== 'function') {
    throw new TypeError('trace: a function, or null to stop');
  }
  const { traceFn } = native.library();
  const old = traceKeep;
  if (callback === null) {
    device.setTrace(null);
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
    device.setTrace({ callback: registered, flags: data ? TRACE_DATA : 0 });
    traceKeep = registered;
  }
  if (old !== null) native.koffi.unregister(old);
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
