'use strict';
// The link to the reader/writer: open(), Device, listDevices().

const native = require('./native');
const { exclusive, shared } = require('./link');
const { Card, RawCard, wipeBuffers } = require('./cards');
const codec = require('./codec');
const cardlib = require('./cardlib');
const errors = require('./errors');
const { Cancelled, DeviceNotFound, LinkBusy, NoCard, TolvexError, VerifyMismatch, fromCode } = errors;

const MSR_OK = 48;
/** How often (ms) a wait for a card asks the library whether the reply has begun. */
const POLL_INTERVAL = 10;
const DEFAULT_BAUD = 9600;

// Only open() makes Devices.
const token = Symbol('tolvex.open');

function call(name, ...args) {
  return native.callAsync(name, ...args);
}

// ------------------------------------------------------------- listing ---

function listed() {
  const list = native.fn('tolvex_list_devices');
  let capacity = 16;
  let buf;
  let n;
  for (;;) {
    buf = Buffer.alloc(capacity * native.sizes.DEVICE_INFO);
    n = list(buf, capacity);
    if (n < 0) throw fromCode(n, 'tolvex_list_devices', 'listing the devices');
    if (n <= capacity) break;
    capacity = n;
  }
  const out = [];
  for (let i = 0; i < n; i++) out.push(entryOf(buf, i * native.sizes.DEVICE_INFO));
  return out;
}

/** The tolvex_device_info at `base` in `buf` as a listing entry. */
function entryOf(buf, base) {
  const S = native.sizes.NAME;
  const str = (k) => native.textOf(buf.subarray(base + 12 + k * S, base + 12 + (k + 1) * S));
  const vid = buf.readInt32LE(base + 4);
  const pid = buf.readInt32LE(base + 8);
  return {
    kind: buf.readInt32LE(base) === 2 ? 'hid' : 'serial',
    name: str(0),
    path: str(1),
    description: str(2),
    hardwareId: str(3),
    serialNumber: str(4),
    vendorId: vid < 0 ? null : vid,
    productId: pid < 0 ? null : pid,
  };
}

// The listing the package works from (tests put a listing of their own here).
const internal = { listed, entryOf };

/**
 * The serial ports and HID readers present (tolvex_list_devices). Opens
 * nothing, unless `probe`: then each is opened in turn at `baud`, asked for
 * the communication test, its model and firmware, and closed again; each
 * entry then has `answers` with `model` and `firmware`, or the `problem`.
 */
function listDevices({ probe = false, baud = DEFAULT_BAUD } = {}) {
  return exclusive(async () => {
    const entries = internal.listed();
    if (!probe) return entries;
    if (shared.active !== null) {
      throw new LinkBusy(`cannot probe the devices: the link to ${shared.active.port} is open`);
    }
    const out = [];
    for (const e of entries) out.push(await probeOne(e, baud));
    return out;
  });
}

async function probeOne(entry, baud) {
  try {
    await initLink(entry.name, baud);
  } catch (e) {
    if (e instanceof DeviceNotFound) return { ...entry, answers: false, problem: e.message };
    throw e;
  }
  try {
    const dev = new Device(token, entry.name, baud);
    await dev._comm();
    const model = await dev._model();
    const firmware = await dev._firmware();
    return { ...entry, answers: true, model, firmware };
  } catch (e) {
    if (e instanceof TolvexError) return { ...entry, answers: false, problem: e.message };
    throw e;
  } finally {
    await call('MSR_ExitComm');
  }
}

async function chooseAuto(baud) {
  const entries = [];
  for (const e of internal.listed()) entries.push(await probeOne(e, baud));
  const answering = entries.filter((e) => e.answers).map((e) => e.name);
  const looked = entries.filter((e) => !e.answers).map((e) => `${e.name} (${e.problem})`);
  if (answering.length === 1) return answering[0];
  if (answering.length > 1) {
    throw new DeviceNotFound(`several readers answer: ${answering.join(', ')}; name one`);
  }
  throw new DeviceNotFound(
    'no reader found' +
      (looked.length ? `: looked at ${looked.join(', ')}` : ': no serial port or HID reader present'));
}

// ------------------------------------------------------------- opening ---

function lastOpenError() {
  if (!native.has('tolvex_last_open_error')) return [null, 'the library gives no detail'];
  const buf = Buffer.alloc(512);
  const code = native.fn('tolvex_last_open_error')(buf, buf.length);
  return [code, native.textOf(buf) || 'the library gives no detail'];
}

async function initLink(port, baud) {
  let fnName;
  let ok;
  if (port.startsWith('HID:')) {
    fnName = 'tolvex_open_hid';
    ok = await call(fnName, port);
  } else {
    fnName = 'MSR_InitComm';
    ok = await call(fnName, port, baud);
  }
  if (ok === 1) return;
  const [osError, osMessage] = lastOpenError();
  // The library's text names the port: "open /dev/ttyUSB9: No such file or directory".
  const message = osMessage.startsWith('open ') ? `cannot ${osMessage}` : `cannot open ${port}: ${osMessage}`;
  throw new DeviceNotFound(message, { osError, osMessage, function: fnName });
}

/**
 * Opens the link to the reader; resolves to the Device.
 *
 * port: "COM3" or "/dev/ttyUSB0" (a name without "/" is taken under /dev/ on
 * Linux), "HID" for the last reader on USB HID, "HID:<path>" for that reader
 * (as listDevices names it), or "auto": the one reader among listDevices()
 * that answers the communication test.
 *
 * The library holds one link per process: while a Device is open, a second
 * open() rejects with LinkBusy. With `check` (the default) the device must
 * pass the communication test, so that a dead or wrong device fails here.
 */
function open(port = 'auto', { baud = DEFAULT_BAUD, check = true } = {}) {
  if (typeof port !== 'string' || port === '') {
    return Promise.reject(new TypeError('port: a name such as "COM3", "/dev/ttyUSB0", "HID" or "auto"'));
  }
  if (!Number.isInteger(baud) || baud <= 0) {
    return Promise.reject(new RangeError(`baud ${baud}: a positive baud rate`));
  }
  return exclusive(async () => {
    if (shared.active !== null) {
      throw new LinkBusy(
        `cannot open ${port}: the link to ${shared.active.port} is open, and the library holds ` +
          'one link per process; close it first');
    }
    const name = port === 'auto' ? await chooseAuto(baud) : port;
    await initLink(name, baud);
    const dev = new Device(token, name, baud);
    if (check) {
      try {
        await dev._comm();
      } catch (e) {
        await call('MSR_ExitComm');
        throw e;
      }
    }
    shared.active = dev;
    return dev;
  });
}

// A process that ends with the link open closes it, unless a call still runs
// on a worker thread (process.exit() during a wait): the library takes one
// call at a time, and the system closes the port at the exit anyway.
process.on('exit', () => {
  if (shared.active !== null && !native.callRunning()) {
    native.fn('MSR_ExitComm')();
    shared.active = null;
  }
});

// -------------------------------------------------------------- device ---

function pause(ms, signals) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      for (const s of signals) s.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    for (const s of signals) s.addEventListener('abort', done, { once: true });
  });
}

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
  const show = (v, track) =>
    (typeof v === 'string' ? JSON.stringify(cardlib.maskedText(track, v)) : `${v.length} raw bytes`);
  const parts = mismatches.map((m) => `track ${m.track}: wrote ${show(m.expected, m.track)}, read ${show(m.read, m.track)}`);
  return `verify on ${port}: the card read back differs: ${parts.join('; ')}`;
}

function trimmedLength(t) {
  let n = t.length;
  while (n > 0 && t[n - 1] === 0) n--;
  return n || Math.min(t.length, 1);
}

const LEDS = {
  off: 'MSR_All_LED_Off',
  on: 'MSR_All_LED_On',
  green: 'MSR_Green_LED_On',
  yellow: 'MSR_Yellow_LED_On',
  red: 'MSR_Red_LED_On',
};

/**
 * An open link to the reader/writer; made by tolvex.open().
 *
 * Every method returns a Promise and runs alone on the link (one started
 * while another runs waits for it). Card operations wait for a swipe:
 * `timeout` in milliseconds (none: until a card comes), `signal` an
 * AbortSignal that ends the wait. A wait that ends without a card (NoCard,
 * Cancelled) resets the device, so that it no longer waits either.
 */
class Device {
  constructor(key, port, baud) {
    if (key !== token) throw new TypeError('a Device is made by tolvex.open()');
    this.port = port;
    this.baud = baud;
    this._closed = false;
    this._closer = new AbortController();
  }

  get closed() {
    return this._closed;
  }

  /** Closes the link (MSR_ExitComm); a wait for a card ends first, with Cancelled. */
  close() {
    this._closer.abort();
    return exclusive(async () => {
      if (this._closed) return;
      this._closed = true;
      await call('MSR_ExitComm');
      if (shared.active === this) shared.active = null;
    });
  }

  toString() {
    return `tolvex.Device(${this.port}${this._closed ? ', closed' : ''})`;
  }

  // Runs `job` alone on the link, once the device is known open.
  _op(fnName, job) {
    return exclusive(async () => {
      if (this._closed) throw new TolvexError(`the link to ${this.port} is closed`, { function: fnName });
      return job();
    });
  }

  _error(code, fnName, what, polling = false) {
    const said = code === -2 ? `no answer from the device on ${this.port}` : `${what || fnName} on ${this.port}`;
    return fromCode(code, fnName, said, polling);
  }

  async _call(fnName, what, ...args) {
    const r = await call(fnName, ...args);
    if (r !== MSR_OK) throw this._error(r, fnName, what);
    return r;
  }

  async _wait(pollName, bufs, what, { timeout, signal } = {}) {
    const deadline = timeout === undefined || timeout === null ? null : Date.now() + timeout;
    const signals = [this._closer.signal, ...(signal ? [signal] : [])];
    for (;;) {
      const r = await call(pollName, ...bufs);
      if (r === MSR_OK) return;
      if (r !== 0) throw this._error(r, pollName, what, true);
      if ((signal && signal.aborted) || this._closer.signal.aborted) {
        await call('MSR_Reset');
        throw new Cancelled(`${what} on ${this.port}: cancelled; the device was reset`, {
          cause: signal && signal.aborted ? signal.reason : undefined,
        });
      }
      if (deadline !== null && Date.now() >= deadline) {
        await call('MSR_Reset');
        throw new NoCard(`${what} on ${this.port}: no card swiped within ${timeout} ms`);
      }
      await pause(POLL_INTERVAL, signals);
    }
  }

  // A wait that is over before it starts sends nothing.
  _notAborted(what, { signal } = {}) {
    if (signal && signal.aborted) {
      throw new Cancelled(`${what} on ${this.port}: cancelled before it started`, { cause: signal.reason });
    }
  }

  async _status(what, options) {
    await this._wait('MSR_Get_Write_Erase_Status', [], what, options);
  }

  async _read(options) {
    this._notAborted('card read', options);
    await this._call('MSR_Read', 'card read');
    const bufs = [0, 1, 2].map(() => Buffer.alloc(native.sizes.TRACK_TEXT));
    await this._wait('MSR_Get_Read_Data', bufs, 'card read', options);
    return Card.fromBuffers(bufs);
  }

  async _readRaw(options) {
    this._notAborted('raw card read', options);
    await this._call('MSR_Raw_Read', 'raw card read');
    const bufs = [0, 1, 2].map(() => Buffer.alloc(native.sizes.RAW_TRACK));
    await this._wait('MSR_Get_RawRead_Data', bufs, 'raw card read', options);
    return RawCard.fromBuffers(bufs);
  }

  /** Waits for a swipe; resolves to the Card with the three track texts (MSR_Read). */
  async read(options = {}) {
    checkWait(options);
    return this._op('MSR_Read', () => this._read(options));
  }

  /** Waits for a swipe; resolves to the RawCard, each track's bytes in read order. */
  async readRaw(options = {}) {
    checkWait(options);
    return this._op('MSR_Raw_Read', () => this._readRaw(options));
  }

  /**
   * Writes track texts (MSR_Write) and waits for the device's status. A track
   * left out or "" keeps what the card holds. With `verify` the card is read
   * back (a second swipe) and each written track compared, sentinels aside: a
   * difference rejects with VerifyMismatch. Resolves to the card read back
   * when verifying, else null.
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
    return this._op('MSR_Write', async () => {
      this._notAborted('card write', options);
      try {
        await this._call('MSR_Write', 'card write', ...data);
      } finally {
        wipeBuffers(data);
      }
      await this._status('card write', options);
      if (!verify) return null;
      const card = await this._read(options);
      const mismatches = [];
      texts.forEach((t, i) => {
        if (t && codec.stripSentinels(t, codec.ISO[i]) !== codec.stripSentinels(card.tracks[i], codec.ISO[i])) {
          mismatches.push({ track: i + 1, expected: t, read: card.tracks[i] });
        }
      });
      if (mismatches.length) throw new VerifyMismatch(mismatchMessage(this.port, mismatches), mismatches);
      return card;
    });
  }

  /**
   * Writes raw track bytes in read order, such as a readRaw() gave
   * (MSR_Raw_Write). The bytes go to the library bit-reversed, in buffers of
   * the package's own (the library rewrites their count bytes); a blank track
   * keeps what the card holds. With `verify` the card is raw-read back and
   * each written track compared, trailing blank bytes aside.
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
    const blankless = (t) => t.subarray(0, trimmedLength(t));
    return this._op('MSR_Raw_Write', async () => {
      this._notAborted('raw card write', options);
      try {
        await this._call('MSR_Raw_Write', 'raw card write', ...bufs);
      } finally {
        wipeBuffers(bufs);
      }
      await this._status('raw card write', options);
      if (!verify) return null;
      const back = await this._readRaw(options);
      const mismatches = [];
      card.tracks.forEach((t, i) => {
        if (t.length && !blankless(t).equals(blankless(back.tracks[i]))) {
          mismatches.push({ track: i + 1, expected: t, read: back.tracks[i] });
        }
      });
      if (mismatches.length) throw new VerifyMismatch(mismatchMessage(this.port, mismatches), mismatches);
      return back;
    });
  }

  /**
   * Erases the given tracks (1, 2, 3; all three when none is given); an
   * options object may come last. With `verify` the card is read back and
   * the erased tracks must be blank.
   */
  async erase(...args) {
    const options = args.length && typeof args[args.length - 1] === 'object' ? args.pop() : {};
    const { verify = false, timeout, signal } = options;
    checkWait(options);
    const tracks = args.length ? args : [1, 2, 3];
    let mask = 0;
    for (const t of tracks) {
      if (t !== 1 && t !== 2 && t !== 3) throw new RangeError(`track ${t}: tracks are 1, 2 and 3`);
      mask |= 1 << (t - 1);
    }
    return this._op('MSR_Erase', async () => {
      this._notAborted('erase', options);
      await this._call('MSR_Erase', 'erase', mask);
      await this._status('erase', { timeout, signal });
      if (!verify) return;
      const card = await this._read({ timeout, signal });
      const mismatches = [...new Set(tracks)].sort()
        .filter((t) => card.tracks[t - 1])
        .map((t) => ({ track: t, expected: '', read: card.tracks[t - 1] }));
      if (mismatches.length) throw new VerifyMismatch(mismatchMessage(this.port, mismatches), mismatches);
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

  // ----------------------------------------------------------- settings ---

  /** "high", "low", or "unknown" for another answer (MSR_Get_CoStatus). */
  coercivity() {
    return this._op('MSR_Get_CoStatus', async () => {
      const b = Buffer.alloc(1);
      await this._call('MSR_Get_CoStatus', 'coercivity status', b);
      return { 72: 'high', 76: 'low' }[b[0]] || 'unknown';
    });
  }

  /** Sets "high" or "low" coercivity (MSR_Set_HiCo, MSR_Set_LoCo). */
  setCoercivity(value) {
    const fnName = { high: 'MSR_Set_HiCo', low: 'MSR_Set_LoCo' }[value];
    if (!fnName) return Promise.reject(new RangeError(`coercivity ${value}: "high" or "low"`));
    return this._op(fnName, () => this._call(fnName, `setting ${value} coercivity`).then(() => undefined));
  }

  /** [tracks 1 and 3, track 2]: the leading zeros (MSR_Check_Leading_Zero). */
  leadingZero() {
    return this._op('MSR_Check_Leading_Zero', async () => {
      const a = new Int32Array(1);
      const b = new Int32Array(1);
      await this._call('MSR_Check_Leading_Zero', 'leading zero query', a, b);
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
    return this._op('MSR_Set_Leading_Zero', () =>
      this._call('MSR_Set_Leading_Zero', 'setting the leading zeros', track13, track2).then(() => undefined));
  }

  /** Sends the bits-per-inch selection byte (MSR_Select_BPI). */
  selectBpi(bpi) {
    try {
      byteValue(bpi, 'bpi');
    } catch (e) {
      return Promise.reject(e);
    }
    return this._op('MSR_Select_BPI', () =>
      this._call('MSR_Select_BPI', 'bits per inch selection', bpi).then(() => undefined));
  }

  /** Sets the bits per character of the three tracks (MSR_Set_BPC). */
  setBpc(track1, track2, track3) {
    try {
      [track1, track2, track3].forEach((v, i) => byteValue(v, `track${i + 1}`));
    } catch (e) {
      return Promise.reject(e);
    }
    return this._op('MSR_Set_BPC', () =>
      this._call('MSR_Set_BPC', 'bits per character setting', track1, track2, track3).then(() => undefined));
  }

  async _firmware() {
    const b = Buffer.alloc(native.sizes.FIRMWARE_BUFFER);
    await this._call('MSR_Get_Firmware_Version', 'firmware version query', b);
    let end = 8;
    while (end > 0 && b[end - 1] === 0) end--;
    return b.toString('latin1', 0, end);
  }

  async _model() {
    const b = Buffer.alloc(1);
    await this._call('MSR_Get_Device_Model', 'device model query', b);
    return String.fromCharCode(b[0]);
  }

  async _comm() {
    const r = await call('MSR_CommTest');
    if (r === MSR_OK) return;
    const what = r === -2 ? `no answer from the device on ${this.port}` : `communication test on ${this.port}`;
    throw fromCode(r, 'MSR_CommTest', what);
  }

  /** The firmware version text (MSR_Get_Firmware_Version). */
  firmware() {
    return this._op('MSR_Get_Firmware_Version', () => this._firmware());
  }

  /** The device model character (MSR_Get_Device_Model). */
  model() {
    return this._op('MSR_Get_Device_Model', () => this._model());
  }

  /** The communication test (MSR_CommTest); rejects when the device fails it. */
  commTest() {
    return this._op('MSR_CommTest', () => this._comm());
  }

  ramTest() {
    return this._op('MSR_Ram_Test', () => this._call('MSR_Ram_Test', 'RAM test').then(() => undefined));
  }

  sensorTest() {
    return this._op('MSR_Sensor_Test', () => this._call('MSR_Sensor_Test', 'sensor test').then(() => undefined));
  }

  /** Resets the device (MSR_Reset); it stops waiting for a card. */
  reset() {
    return this._op('MSR_Reset', () => this._call('MSR_Reset', 'reset').then(() => undefined));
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

function activeDevice() {
  return shared.active;
}

module.exports = { open, Device, listDevices, internal, activeDevice, MSR_OK, POLL_INTERVAL };
