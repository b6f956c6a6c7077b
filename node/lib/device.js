'use strict';
// The link to the reader/writer: open(), Device, listDevices().

const native = require('./native');
const { Queue } = require('./link');
const { Card, RawCard, wipeBuffers } = require('./cards');
const cardlib = require('./cardlib');
const errors = require('./errors');
const { Cancelled, DeviceNotFound, LinkBusy, TolvexError, VerifyMismatch, fromCode } = errors;

const MSR_OK = 48;
const MSR_ERR_ARGUMENT = -3;
const TOLVEX_VERIFY_MISMATCH = -22;
const TOLVEX_OPEN_FAILED = -26;
// The results of an open whose device opened but failed the communication test.
const DEVICE_ANSWERS = [-2, 1, 2, 3];
const DEFAULT_BAUD = 9600;
// How often an aborted wait asks the library again to cancel, until its call has returned.
const CANCEL_AGAIN_MS = 50;

// Only open() makes Devices.
const token = Symbol('tolvex.open');

// The Devices open now (closed at the process's exit).
const openDevices = new Set();

// ------------------------------------------------------------- listing ---

function listed() {
  const list = native.fn('tolvex_list_device_entries');
  const { DeviceEntry } = native.structs;
  const size = native.koffi.sizeof(DeviceEntry);
  let capacity = 16;
  let buf;
  let n;
  for (;;) {
    buf = Buffer.alloc(capacity * size);
    n = list(buf, capacity);
    if (n < 0) throw fromCode(n, 'tolvex_list_device_entries', 'listing the devices');
    if (n <= capacity) break;
    capacity = n;
  }
  const out = [];
  for (let i = 0; i < n; i++) out.push(entryOf(native.koffi.decode(buf, i * size, DeviceEntry)));
  return out;
}

/**
 * A decoded tolvex_device_entry (the listing's, or the one a watch event's
 * info is the first member of) as a listing entry.
 */
function entryOf({ info, id }) {
  return {
    kind: info.kind === 2 ? 'hid' : 'serial',
    name: info.name,
    path: info.path,
    description: info.description,
    hardwareId: info.hardware_id,
    serialNumber: info.serial_number,
    vendorId: info.vendor_id < 0 ? null : info.vendor_id,
    productId: info.product_id < 0 ? null : info.product_id,
    id,
  };
}

// The listing the package works from (tests put a listing of their own here).
const internal = { listed, entryOf };

/**
 * The serial ports and HID readers present (tolvex_list_device_entries).
 * Opens nothing, unless `probe`: then the library probes each (tolvex_probe:
 * opened at `baud`, asked for the communication test, its model and
 * firmware, and closed again); each entry then has `answers` with `model`
 * and `firmware`, or the `problem`. A reader a Device holds is left alone.
 */
async function listDevices({ probe = false, baud = DEFAULT_BAUD } = {}) {
  const entries = internal.listed();
  if (!probe) return entries;
  const out = [];
  for (const e of entries) out.push(await probeOne(e, baud));
  return out;
}

async function probeOne(entry, baud) {
  const info = {};
  await native.callAsync('tolvex_probe', entry.name, baud, info);
  if (info.answers === 1) {
    return { ...entry, answers: true, model: native.textOf(Buffer.from(info.model), 'latin1'),
      firmware: native.textOf(Buffer.from(info.firmware), 'latin1') };
  }
  return { ...entry, answers: false, problem: info.problem };
}

// ------------------------------------------------------------- opening ---

// tolvex_open_ex's flag for an open without the communication test.
const TOLVEX_OPEN_UNCHECKED = 1;

/**
 * Opens a link to the reader; resolves to the Device.
 *
 * port: "COM3" or "/dev/ttyUSB0" (a name without "/" is taken under /dev/ on
 * Linux), "HID" for the last reader on USB HID, "HID:<path>" for that reader
 * (as listDevices names it), a stable id as listDevices gives it (`id`), or
 * "auto": the one reader among listDevices() that answers the communication
 * test.
 *
 * Each Device is a link of its own: several may be open at once, on several
 * readers. A reader that another Device (or program) holds rejects with
 * LinkBusy. With `check` (the default) the device must pass the
 * communication test, so that a dead or wrong device fails here.
 */
async function open(port = 'auto', { baud = DEFAULT_BAUD, check = true } = {}) {
  if (typeof port !== 'string' || port === '') {
    throw new TypeError('port: a name such as "COM3", "/dev/ttyUSB0", "HID" or "auto"');
  }
  if (!Number.isInteger(baud) || baud <= 0) {
    throw new RangeError(`baud ${baud}: a positive baud rate`);
  }
  const fnName = check ? 'tolvex_open' : 'tolvex_open_unchecked';
  const out = [null];
  const error = Buffer.alloc(512);
  // The open runs on a worker thread: its OS error comes back with the call
  // (tolvex_last_open_error answers for the thread that asks).
  const osError = new Int32Array(1);
  const r = await native.callAsync('tolvex_open_ex', port, baud, check ? 0 : TOLVEX_OPEN_UNCHECKED,
    out, error, error.length, osError);
  if (r !== MSR_OK) throw openError(r, fnName, port, native.textOf(error), osError[0]);
  const name = Buffer.alloc(native.sizes.NAME);
  native.fn('tolvex_link_device')(out[0], name, name.length);
  return new Device(token, out[0], native.textOf(name), baud);
}

// The error of a failed open, in the library's words: "cannot open
// /dev/ttyUSB9: No such file or directory", "no answer from the device on
// /dev/ttyUSB0: ...", "several devices answer (...): choose one".
function openError(code, fnName, port, reason, osError) {
  let message = reason;
  if (reason.startsWith('open ')) message = `cannot ${reason}`;
  else if (code === TOLVEX_OPEN_FAILED || code === MSR_ERR_ARGUMENT || !reason) {
    message = `cannot open ${port}: ${reason || errors.describe(code)[1]}`;
  }
  const e = fromCode(code, fnName, message);
  e.message = message;
  // The device opened, but failed the communication test.
  if (DEVICE_ANSWERS.includes(code)) return e;
  const options = { code, name: e.name, function: fnName, words: e.words, osError, osMessage: reason };
  return e instanceof LinkBusy ? e : new DeviceNotFound(message, options);
}

// A process that ends with links open closes them, unless a call still runs
// on a worker thread (process.exit() during a wait): the system closes the
// port at the exit anyway.
process.on('exit', () => {
  if (native.callRunning()) return;
  for (const d of openDevices) d._closeNow();
});

// The package's trace (tolvex.trace, tolvex.traceFile): every open Device
// traces, and so does each one opened while it is on.
let traceSetting = null;

function applyTrace(handle) {
  if (traceSetting === null) {
    native.fn('tolvex_link_trace_callback')(handle, null, null, 0);
    native.fn('tolvex_link_trace_file')(handle, null, 0);
  } else if (traceSetting.file !== undefined) {
    if (native.fn('tolvex_link_trace_file')(handle, traceSetting.file, traceSetting.flags) !== MSR_OK) {
      throw new TolvexError(`cannot trace into ${traceSetting.file}`, { function: 'tolvex_link_trace_file' });
    }
  } else {
    native.fn('tolvex_link_trace_callback')(handle, traceSetting.callback, null, traceSetting.flags);
  }
}

/** {file, flags}, {callback (a registered tolvex_trace_fn), flags}, or null. */
function setTrace(setting) {
  traceSetting = setting;
  try {
    for (const d of openDevices) applyTrace(d._handle);
  } catch (e) {
    // A file that cannot be written stops the trace everywhere.
    setTrace(null);
    throw e;
  }
}

// -------------------------------------------------------------- device ---

function checkWait({ timeout, signal } = {}) {
  if (timeout !== undefined && timeout !== null && !(Number.isFinite(timeout) && timeout >= 0)) {
    throw new RangeError(`timeout ${timeout}: milliseconds, or undefined to wait for the card`);
  }
  if (signal !== undefined && signal !== null &&
      !(typeof signal.aborted === 'boolean' && typeof signal.addEventListener === 'function')) {
    throw new TypeError('signal: an AbortSignal');
  }
}

function latin1Text(t, what) {
  if (typeof t !== 'string') throw new TypeError(`${what}: a string`);
  for (let i = 0; i < t.length; i++) {
    const c = t.charCodeAt(i);
    if (c > 255) throw new RangeError(`${what}: track texts are 8-bit characters`);
    if (c === 0) throw new RangeError(`${what}: a track text cannot hold NUL`);
  }
  return native.cString(t, 'latin1');
}

function byteValue(v, what) {
  if (!Number.isInteger(v) || v < 0 || v > 255) throw new RangeError(`${what} ${v}: a value 0 to 255`);
  return v;
}

// The message goes to logs: texts with their account numbers masked, raw
// tracks as their lengths (the whole values are in .mismatches).
function mismatchMessage(port, mismatches) {
  const show = (v, track) => {
    if (v === null) return 'something else';
    return typeof v === 'string' ? JSON.stringify(cardlib.maskedText(track, v)) : `${v.length} raw bytes`;
  };
  const parts = mismatches.map((m) => `track ${m.track}: wrote ${show(m.expected, m.track)}, read ${show(m.read, m.track)}`);
  return `verify on ${port}: the card read back differs: ${parts.join('; ')}`;
}

function trimmedLength(t) {
  let n = t.length;
  while (n > 0 && t[n - 1] === 0) n--;
  return n || Math.min(t.length, 1);
}

const LEDS = {
  off: 'tolvex_all_led_off',
  on: 'tolvex_all_led_on',
  green: 'tolvex_green_led_on',
  yellow: 'tolvex_yellow_led_on',
  red: 'tolvex_red_led_on',
};

/**
 * An open link to the reader/writer; made by tolvex.open().
 *
 * Every method returns a Promise and runs alone on the link (one started
 * while another runs waits for it); two Devices run at once. Card
 * operations wait for a swipe: `timeout` in milliseconds (none: until a
 * card comes), `signal` an AbortSignal that ends the wait. A wait that ends
 * without a card (NoCard, Cancelled) resets the device, so that it no
 * longer waits either.
 */
class Device {
  constructor(key, handle, port, baud) {
    if (key !== token) throw new TypeError('a Device is made by tolvex.open()');
    this.port = port;
    this.baud = baud;
    this._handle = handle;
    this._queue = new Queue();
    this._closed = false;
    openDevices.add(this);
    if (traceSetting !== null) applyTrace(handle);
  }

  get closed() {
    return this._closed;
  }

  /** Closes the link; a wait for a card ends first, with Cancelled. */
  close() {
    this._cancel();
    this._closing = true;
    return this._queue.run(async () => {
      if (this._closed) return;
      this._closed = true;
      openDevices.delete(this);
      await native.callAsync('tolvex_close', this._handle);
      this._handle = null;
    });
  }

  _closeNow() {
    if (this._closed) return;
    this._closed = true;
    openDevices.delete(this);
    native.fn('tolvex_close')(this._handle);
    this._handle = null;
  }

  // Ends the wait in progress on the link (never waits).
  _cancel() {
    if (!this._closed && this._handle !== null) native.fn('tolvex_cancel')(this._handle);
  }

  toString() {
    return `tolvex.Device(${this.port}${this._closed ? ', closed' : ''})`;
  }

  // Runs `job` alone on the link, once the device is known open.
  _op(fnName, job) {
    return this._queue.run(async () => {
      if (this._closed || this._closing) {
        throw new TolvexError(`the link to ${this.port} is closed`, { function: fnName });
      }
      return job();
    });
  }

  _error(code, fnName, what) {
    const said = code === -2 ? `no answer from the device on ${this.port}` : `${what || fnName} on ${this.port}`;
    return fromCode(code, fnName, said);
  }

  async _call(fnName, what, ...args) {
    const r = await native.callAsync(fnName, this._handle, ...args);
    if (r !== MSR_OK) throw this._error(r, fnName, what);
    return r;
  }

  // One of the library's waits for a card; an abort of the signal cancels
  // it (the library resets the device).
  //
  // The call may not have begun when the signal aborts: it waits for one of
  // libuv's worker threads (a few for the whole process, UV_THREADPOOL_SIZE)
  // while other calls hold them, and the library drops a cancel while no
  // call runs on the link. So once aborted, the cancel is asked again until
  // the call has returned. None can reach a later call on this link: the
  // next job of the Device's queue starts only after this one has settled,
  // past the `finally` that stops the asking.
  async _wait(fnName, what, { signal } = {}, ...args) {
    if (signal && signal.aborted) {
      throw new Cancelled(`${what} on ${this.port}: cancelled before it started`, { cause: signal.reason });
    }
    let again = null;
    const onAbort = () => {
      this._cancel();
      again = setInterval(() => this._cancel(), CANCEL_AGAIN_MS);
    };
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    try {
      return await native.callAsync(fnName, this._handle, ...args);
    } finally {
      if (signal) signal.removeEventListener('abort', onAbort);
      if (again !== null) clearInterval(again);
    }
  }

  _checkWait(r, fnName, what, { signal } = {}) {
    if (r === MSR_OK) return;
    const e = this._error(r, fnName, what);
    if (e instanceof Cancelled && signal && signal.aborted) e.cause = signal.reason;
    throw e;
  }

  // VerifyMismatch with {track, expected, read} for each track the library
  // found different, else the failure the result is.
  _verified(r, fnName, what, expected, back, options) {
    if (r !== TOLVEX_VERIFY_MISMATCH) return this._checkWait(r, fnName, what, options);
    const mask = native.fn('tolvex_last_mismatch')(this._handle);
    const mismatches = [1, 2, 3].filter((t) => mask > 0 && (mask & (1 << (t - 1))) !== 0)
      .map((t) => ({ track: t, expected: expected[t - 1], read: back ? back.tracks[t - 1] : null }));
    const e = this._error(r, fnName, what);
    throw new VerifyMismatch(mismatchMessage(this.port, mismatches), mismatches,
      { code: r, name: e.name, function: fnName, words: e.words });
  }

  _readBack(raw) {
    const fnName = raw ? 'tolvex_last_raw_read_back' : 'tolvex_last_read_back';
    if (!native.has(fnName)) return null;
    const bufs = [0, 1, 2].map(() => Buffer.alloc(raw ? native.sizes.RAW_TRACK : native.sizes.TRACK_TEXT));
    try {
      if (native.fn(fnName)(this._handle, ...bufs) !== MSR_OK) return null;
      return raw ? RawCard.fromBuffers(bufs) : Card.fromBuffers(bufs);
    } finally {
      wipeBuffers(bufs);
    }
  }

  // One of the library's reads into three Buffers of `size`, converted; the
  // Buffers are zeroed whatever the read's end.
  async _readInto(fnName, what, size, convert, options) {
    const bufs = [0, 1, 2].map(() => Buffer.alloc(size));
    try {
      const r = await this._wait(fnName, what, options, waitMs(options), ...bufs);
      this._checkWait(r, fnName, what, options);
      return convert(bufs);
    } finally {
      wipeBuffers(bufs);
    }
  }

  _read(options) {
    return this._readInto('tolvex_read', 'card read', native.sizes.TRACK_TEXT, (b) => Card.fromBuffers(b), options);
  }

  _readRaw(options) {
    return this._readInto('tolvex_read_raw', 'raw card read', native.sizes.RAW_TRACK, (b) => RawCard.fromBuffers(b), options);
  }

  /** Waits for a swipe; resolves to the Card with the three track texts (tolvex_read). */
  async read(options = {}) {
    checkWait(options);
    return this._op('tolvex_read', () => this._read(options));
  }

  /** Waits for a swipe; resolves to the RawCard, each track's bytes in read order. */
  async readRaw(options = {}) {
    checkWait(options);
    return this._op('tolvex_read_raw', () => this._readRaw(options));
  }

  /**
   * Writes track texts (tolvex_write) and waits for the device's status. A
   * track left out or "" keeps what the card holds. With `verify` the library
   * reads the card back (a second swipe) and compares each written track,
   * sentinels aside: a difference rejects with VerifyMismatch. Resolves to
   * the card read back when verifying, else null.
   */
  async write({ track1 = '', track2 = '', track3 = '', verify = false, timeout, signal } = {}) {
    const options = { timeout, signal };
    checkWait(options);
    const texts = [track1 ?? '', track2 ?? '', track3 ?? ''];
    const data = texts.map((t, i) => latin1Text(t, `track${i + 1}`));
    const total = texts.reduce((n, t) => n + t.length, 0);
    if (total === 0) throw new RangeError('nothing to write: give at least one track text');
    if (total > native.sizes.WRITE_TEXT_MAX) {
      throw new RangeError(`the three texts hold ${total} characters; one write takes at most ${native.sizes.WRITE_TEXT_MAX}`);
    }
    return this._op('tolvex_write', async () => {
      let r;
      try {
        r = await this._wait('tolvex_write', 'card write', options, ...data, waitMs(options), verify ? 1 : 0);
      } finally {
        wipeBuffers(data);
      }
      const back = verify ? this._readBack(false) : null;
      this._verified(r, 'tolvex_write', 'card write', texts, back, options);
      return back;
    });
  }

  /**
   * Writes raw track bytes in read order, such as a readRaw() gave
   * (tolvex_write_raw). The bytes go to the library bit-reversed, in buffers
   * of the package's own (the library rewrites their count bytes); a blank
   * track keeps what the card holds. With `verify` the library raw-reads the
   * card back and compares each written track, trailing blank bytes aside.
   */
  async writeRaw(raw, { verify = false, timeout, signal } = {}) {
    const options = { timeout, signal };
    checkWait(options);
    const card = raw instanceof RawCard ? raw : new RawCard(raw);
    if (card.tracks.every((t) => t.length === 0)) throw new RangeError('nothing to write: every raw track is blank');
    const total = card.tracks.reduce((n, t) => n + trimmedLength(t), 0);
    if (total > native.sizes.RAW_WRITE_MAX) {
      throw new RangeError(`the three raw tracks hold ${total} bytes; one raw write takes at most ${native.sizes.RAW_WRITE_MAX}`);
    }
    const bufs = card.writeBuffers();
    return this._op('tolvex_write_raw', async () => {
      let r;
      try {
        r = await this._wait('tolvex_write_raw', 'raw card write', options, ...bufs, waitMs(options), verify ? 1 : 0);
      } finally {
        wipeBuffers(bufs);
      }
      const back = verify ? this._readBack(true) : null;
      this._verified(r, 'tolvex_write_raw', 'raw card write', card.tracks, back, options);
      return back;
    });
  }

  /**
   * Erases the given tracks (1, 2, 3; all three when none is given); an
   * options object may come last. With `verify` the library reads the card
   * back and the erased tracks must be blank.
   */
  async erase(...args) {
    const options = args.length && typeof args[args.length - 1] === 'object' ? args.pop() : {};
    const { verify = false } = options;
    checkWait(options);
    const tracks = args.length ? args : [1, 2, 3];
    let mask = 0;
    for (const t of tracks) {
      if (t !== 1 && t !== 2 && t !== 3) throw new RangeError(`track ${t}: tracks are 1, 2 and 3`);
      mask |= 1 << (t - 1);
    }
    return this._op('tolvex_erase', async () => {
      const r = await this._wait('tolvex_erase', 'erase', options, mask, waitMs(options), verify ? 1 : 0);
      const back = verify ? this._readBack(false) : null;
      this._verified(r, 'tolvex_erase', 'erase', ['', '', ''], back, options);
    });
  }

  /**
   * Writes a card image: its coercivity first when it names one, then its raw
   * bits when any track has them (text-only tracks encoded in their format),
   * else its texts.
   */
  async writeImage(image, { verify = false, timeout, signal } = {}) {
    if (image.coercivity) await this.setCoercivity(image.coercivity);
    if (image.tracks.some((t) => t.raw !== null)) {
      return this.writeRaw(image.toRaw(), { verify, timeout, signal });
    }
    const [track1, track2, track3] = image.tracks.map((t) => t.text || '');
    return this.write({ track1, track2, track3, verify, timeout, signal });
  }

  /**
   * Goes back to this Device's reader after it left (tolvex_reopen): waits
   * for the device with the stable id it had when opened to be listed again,
   * on whatever node it now has, and opens it there with the communication
   * test. `timeoutMs` in milliseconds (none: without limit; 0 looks once);
   * `signal` an AbortSignal that ends the wait (Cancelled). A reader that
   * never left is reopened all the same. Rejects with DeviceNotFound when
   * the reader was not back and answering in time, or at once when its
   * device has no lasting id; reopen() may then be called again. The reader
   * starts again from its own settings: set the coercivity, density, bits
   * per character and leading zeros again.
   */
  async reopen(timeoutMs, { signal } = {}) {
    const options = { timeout: timeoutMs, signal };
    checkWait(options);
    return this._op('tolvex_reopen', async () => {
      const r = await this._wait('tolvex_reopen', 'reopening the link', options, waitMs(options));
      this._checkWait(r, 'tolvex_reopen', 'reopening the link', options);
      const name = Buffer.alloc(native.sizes.NAME);
      native.fn('tolvex_link_device')(this._handle, name, name.length);
      this.port = native.textOf(name) || this.port;
    });
  }

  // ----------------------------------------------------------- settings ---

  /** "high", "low", or "unknown" for another answer (MSR_Get_CoStatus). */
  coercivity() {
    return this._op('tolvex_get_co_status', async () => {
      const b = Buffer.alloc(1);
      await this._call('tolvex_get_co_status', 'coercivity status', b);
      return { 72: 'high', 76: 'low' }[b[0]] || 'unknown';
    });
  }

  /** Sets "high" or "low" coercivity (MSR_Set_HiCo, MSR_Set_LoCo). */
  setCoercivity(value) {
    const fnName = { high: 'tolvex_set_hico', low: 'tolvex_set_loco' }[value];
    if (!fnName) return Promise.reject(new RangeError(`coercivity ${value}: "high" or "low"`));
    return this._op(fnName, () => this._call(fnName, `setting ${value} coercivity`).then(() => undefined));
  }

  /** [tracks 1 and 3, track 2]: the leading zeros (MSR_Check_Leading_Zero). */
  leadingZero() {
    return this._op('tolvex_check_leading_zero', async () => {
      const a = new Int32Array(1);
      const b = new Int32Array(1);
      await this._call('tolvex_check_leading_zero', 'leading zero query', a, b);
      return [a[0], b[0]];
    });
  }

  setLeadingZero(track13, track2) {
    try {
      byteValue(track13, 'track13');
      byteValue(track2, 'track2');
    } catch (e) {
      return Promise.reject(e);
    }
    return this._op('tolvex_set_leading_zero', () =>
      this._call('tolvex_set_leading_zero', 'setting the leading zeros', track13, track2).then(() => undefined));
  }

  /** Sends the bits-per-inch selection byte (MSR_Select_BPI). */
  selectBpi(bpi) {
    try {
      byteValue(bpi, 'bpi');
    } catch (e) {
      return Promise.reject(e);
    }
    return this._op('tolvex_select_bpi', () =>
      this._call('tolvex_select_bpi', 'bits per inch selection', bpi).then(() => undefined));
  }

  /** Sets the bits per character of the three tracks (MSR_Set_BPC). */
  setBpc(track1, track2, track3) {
    try {
      [track1, track2, track3].forEach((v, i) => byteValue(v, `track${i + 1}`));
    } catch (e) {
      return Promise.reject(e);
    }
    return this._op('tolvex_set_bpc', () =>
      this._call('tolvex_set_bpc', 'bits per character setting', track1, track2, track3).then(() => undefined));
  }

  async _firmware() {
    const b = Buffer.alloc(native.sizes.FIRMWARE_BUFFER);
    await this._call('tolvex_get_firmware_version', 'firmware version query', b);
    let end = 8;
    while (end > 0 && b[end - 1] === 0) end--;
    return b.toString('latin1', 0, end);
  }

  async _model() {
    const b = Buffer.alloc(1);
    await this._call('tolvex_get_device_model', 'device model query', b);
    return String.fromCharCode(b[0]);
  }

  async _comm() {
    await this._call('tolvex_comm_test', 'communication test');
  }

  /** The firmware version text (MSR_Get_Firmware_Version). */
  firmware() {
    return this._op('tolvex_get_firmware_version', () => this._firmware());
  }

  /** The device model character (MSR_Get_Device_Model). */
  model() {
    return this._op('tolvex_get_device_model', () => this._model());
  }

  /** The communication test (MSR_CommTest); rejects when the device fails it. */
  commTest() {
    return this._op('tolvex_comm_test', () => this._comm());
  }

  ramTest() {
    return this._op('tolvex_ram_test', () => this._call('tolvex_ram_test', 'RAM test').then(() => undefined));
  }

  sensorTest() {
    return this._op('tolvex_sensor_test', () => this._call('tolvex_sensor_test', 'sensor test').then(() => undefined));
  }

  /** Resets the device (MSR_Reset); it stops waiting for a card. */
  reset() {
    return this._op('tolvex_reset', () => this._call('tolvex_reset', 'reset').then(() => undefined));
  }

  /** LEDs: "off", "on" (all), "green", "yellow" or "red". */
  leds(which) {
    const fnName = LEDS[which];
    if (!fnName) return Promise.reject(new RangeError(`leds ${which}: off, on, green, yellow or red`));
    return this._op(fnName, () => this._call(fnName, 'LED command').then(() => undefined));
  }
}

// `await using dev = await tolvex.open(...)` where the runtime has it.
if (typeof Symbol.asyncDispose === 'symbol') {
  Device.prototype[Symbol.asyncDispose] = function asyncDispose() {
    return this.close();
  };
}

/** An open Device, or null when none is (for tests that check they closed theirs). */
function activeDevice() {
  for (const d of openDevices) return d;
  return null;
}

/** How long a wait may take, in the library's terms: -1 without limit. */
function waitMs({ timeout } = {}) {
  return timeout === undefined || timeout === null ? -1 : Math.min(Math.ceil(timeout), 2 ** 31 - 1);
}

module.exports = { open, Device, listDevices, internal, activeDevice, setTrace, MSR_OK };
