'use strict';
// Finding and loading the Tolvex library, and its C declarations.
//
// The library is looked for, in this order:
//   1. the file named by the environment variable TOLVEX_LIBRARY (when it is
//      set, nothing else is tried: a host that names a library means that one);
//   2. the library inside this package (tolvex.dll, or libtolvex.so.2 /
//      libtolvex.so): in native/<platform>-<arch>, then in the package's
//      top folder (locate.js);
//   3. the system's search path (ld.so's cache and LD_LIBRARY_PATH on Linux,
//      the DLL search order with PATH on Windows).
// The 32-bit Windows DLL uses the stdcall convention; everywhere else the
// platform has one C convention.
//
// The library holds one link and one codec cursor for the whole process and
// takes no lock. Calls that use the link run on koffi's worker threads, one at
// a time (see link.js); the codec runs on the JavaScript thread, which is one
// thread, so codec calls never overlap either.

const fs = require('fs');
const path = require('path');
const koffi = require('koffi');
const errors = require('./errors');
const { LibraryNotFound, TolvexError } = errors;
const { PACKAGE_DIR, packageFolders } = require('./locate');

const ENV_VARIABLE = 'TOLVEX_LIBRARY';

// Buffer sizes and limits from tolvex.h.
const sizes = Object.freeze({
  VERSION_BUFFER: 33,
  FIRMWARE_BUFFER: 9,
  TRACK_TEXT: 122,
  RAW_TRACK: 256,
  DECODED_TEXT: 256,
  ENCODED_TRACK: 129,
  WRITE_TEXT_MAX: 500,
  RAW_WRITE_MAX: 497,
  NAME: 256,
});

/**
 * A named koffi type made by `make`, or the one of that name another copy
 * of this package declared already through the same koffi (koffi keeps one
 * type per name in a process; the other copy's is the same).
 */
function declared(name, make) {
  try {
    return make();
  } catch (e) {
    return koffi.resolve(name);
  }
}

/** A C struct as the header declares it; koffi lays it out as the platform's C compiler does. */
function struct(name, members) {
  return declared(name, () => koffi.struct(name, members));
}

/** uint8_t[n] (or char[n] of bytes), as a Uint8Array. */
const u8 = (n) => koffi.array('uint8_t', n, 'Typed');
/** char[TOLVEX_NAME_SIZE], as the string up to its NUL (UTF-8). */
const nameField = () => koffi.array('char', sizes.NAME);

// The structs of tolvex.h the package passes.
const DeviceInfo = struct('tolvex_device_info', {
  kind: 'int',
  vendor_id: 'int',
  product_id: 'int',
  name: nameField(),
  path: nameField(),
  description: nameField(),
  hardware_id: nameField(),
  serial_number: nameField(),
});

const DeviceEntry = struct('tolvex_device_entry', {
  info: DeviceInfo,
  id: nameField(),
});

const ProbeInfo = struct('tolvex_probe_info', {
  answers: 'int',
  result: 'int',
  // The device's own characters, shown byte for byte (latin1).
  model: u8(2),
  firmware: u8(sizes.FIRMWARE_BUFFER),
  problem: nameField(),
});

const structs = Object.freeze({ DeviceInfo, DeviceEntry, ProbeInfo });

// name: [result type, argument types]. The 32 original exports, which every
// Tolvex library has.
const PROTOTYPES = {
  MSR_GetDLL_Ver: ['int', ['uint8_t *']],
  MSR_InitComm: ['int', ['const char *', 'unsigned int']],
  MSR_ExitComm: ['void', []],
  MSR_Reset: ['int', []],
  MSR_Read: ['int', []],
  MSR_Raw_Read: ['int', []],
  MSR_Erase: ['int', ['int']],
  MSR_All_LED_Off: ['int', []],
  MSR_All_LED_On: ['int', []],
  MSR_Green_LED_On: ['int', []],
  MSR_Yellow_LED_On: ['int', []],
  MSR_Red_LED_On: ['int', []],
  MSR_Sensor_Test: ['int', []],
  MSR_CommTest: ['int', []],
  MSR_Ram_Test: ['int', []],
  MSR_Set_Leading_Zero: ['int', ['int', 'int']],
  MSR_Check_Leading_Zero: ['int', ['int *', 'int *']],
  MSR_Select_BPI: ['int', ['int']],
  MSR_Set_BPC: ['int', ['int', 'int', 'int']],
  MSR_Set_HiCo: ['int', []],
  MSR_Set_LoCo: ['int', []],
  MSR_Get_CoStatus: ['int', ['uint8_t *']],
  MSR_Get_Device_Model: ['int', ['uint8_t *']],
  MSR_Get_Firmware_Version: ['int', ['uint8_t *']],
  MSR_Write: ['int', ['const uint8_t *', 'const uint8_t *', 'const uint8_t *']],
  MSR_Raw_Write: ['int', ['uint8_t *', 'uint8_t *', 'uint8_t *']],
  MSR_Get_Read_Data: ['int', ['uint8_t *', 'uint8_t *', 'uint8_t *']],
  MSR_Get_RawRead_Data: ['int', ['uint8_t *', 'uint8_t *', 'uint8_t *']],
  MSR_Get_Write_Erase_Status: ['int', []],
  MSR_DecodeTrack: ['int', ['uint8_t *', 'const uint8_t *', 'int', 'int', 'int', 'int']],
  get_trackbyte: ['int', ['int', 'int']],
  MSR_EncodeTrack: ['int', ['const uint8_t *', 'uint8_t *', 'int', 'int', 'int', 'int']],
};

// The tolvex_ additions; a library without one still serves everything
// else, and what needs it says which is missing.
const OPTIONAL_PROTOTYPES = {
  tolvex_version: ['unsigned int', []],
  tolvex_list_devices: ['int', ['tolvex_device_info *', 'int']],
  tolvex_last_open_error: ['int', ['uint8_t *', 'int']],
  tolvex_open_hid: ['int', ['const char *']],
  tolvex_trace_file: ['int', ['const char *', 'int']],
  tolvex_trace_callback: ['int', ['tolvex_trace_fn *', 'void *', 'int']],
  tolvex_result_name: ['const char *', ['int']],
  tolvex_result_text: ['const char *', ['int']],
  // Links (2.1): a tolvex_link * is an opaque pointer.
  tolvex_list_device_entries: ['int', ['tolvex_device_entry *', 'int']],
  tolvex_open: ['int', ['const char *', 'unsigned int', '_Out_ void **', 'uint8_t *', 'int']],
  tolvex_open_unchecked: ['int', ['const char *', 'unsigned int', '_Out_ void **', 'uint8_t *', 'int']],
  tolvex_open_ex: ['int', ['const char *', 'unsigned int', 'int', '_Out_ void **', 'uint8_t *', 'int', 'int *']],
  tolvex_close: ['void', ['void *']],
  tolvex_link_device: ['int', ['void *', 'uint8_t *', 'int']],
  tolvex_probe: ['int', ['const char *', 'unsigned int', '_Out_ tolvex_probe_info *']],
  tolvex_read: ['int', ['void *', 'int', 'uint8_t *', 'uint8_t *', 'uint8_t *']],
  tolvex_read_raw: ['int', ['void *', 'int', 'uint8_t *', 'uint8_t *', 'uint8_t *']],
  tolvex_write: ['int', ['void *', 'const uint8_t *', 'const uint8_t *', 'const uint8_t *', 'int', 'int']],
  tolvex_write_raw: ['int', ['void *', 'uint8_t *', 'uint8_t *', 'uint8_t *', 'int', 'int']],
  tolvex_erase: ['int', ['void *', 'int', 'int', 'int']],
  tolvex_last_mismatch: ['int', ['void *']],
  tolvex_last_read_back: ['int', ['void *', 'uint8_t *', 'uint8_t *', 'uint8_t *']],
  tolvex_last_raw_read_back: ['int', ['void *', 'uint8_t *', 'uint8_t *', 'uint8_t *']],
  tolvex_cancel: ['void', ['void *']],
  tolvex_reset: ['int', ['void *']],
  tolvex_all_led_off: ['int', ['void *']],
  tolvex_all_led_on: ['int', ['void *']],
  tolvex_green_led_on: ['int', ['void *']],
  tolvex_yellow_led_on: ['int', ['void *']],
  tolvex_red_led_on: ['int', ['void *']],
  tolvex_sensor_test: ['int', ['void *']],
  tolvex_comm_test: ['int', ['void *']],
  tolvex_ram_test: ['int', ['void *']],
  tolvex_set_leading_zero: ['int', ['void *', 'int', 'int']],
  tolvex_check_leading_zero: ['int', ['void *', 'int *', 'int *']],
  tolvex_select_bpi: ['int', ['void *', 'int']],
  tolvex_set_bpc: ['int', ['void *', 'int', 'int', 'int']],
  tolvex_set_hico: ['int', ['void *']],
  tolvex_set_loco: ['int', ['void *']],
  tolvex_get_co_status: ['int', ['void *', 'uint8_t *']],
  tolvex_get_device_model: ['int', ['void *', 'uint8_t *']],
  tolvex_get_firmware_version: ['int', ['void *', 'uint8_t *']],
  tolvex_link_last_open_error: ['int', ['void *', 'uint8_t *', 'int']],
  tolvex_begin_read: ['int', ['void *']],
  tolvex_begin_raw_read: ['int', ['void *']],
  tolvex_begin_write: ['int', ['void *', 'const uint8_t *', 'const uint8_t *', 'const uint8_t *']],
  tolvex_begin_raw_write: ['int', ['void *', 'uint8_t *', 'uint8_t *', 'uint8_t *']],
  tolvex_begin_erase: ['int', ['void *', 'int']],
  tolvex_poll_read: ['int', ['void *', 'uint8_t *', 'uint8_t *', 'uint8_t *']],
  tolvex_poll_raw_read: ['int', ['void *', 'uint8_t *', 'uint8_t *', 'uint8_t *']],
  tolvex_poll_write_status: ['int', ['void *']],
  tolvex_decode_track: ['int', ['uint8_t *', 'const uint8_t *', 'int', 'int', 'int', 'int']],
  tolvex_encode_track: ['int', ['const uint8_t *', 'uint8_t *', 'int', 'int', 'int', 'int']],
  tolvex_link_trace_file: ['int', ['void *', 'const char *', 'int']],
  tolvex_link_trace_callback: ['int', ['void *', 'tolvex_trace_fn *', 'void *', 'int']],
  tolvex_watch_start: ['int', ['tolvex_watch_fn *', 'void *']],
  tolvex_watch_stop: ['void', []],
  tolvex_reopen: ['int', ['void *', 'int']],
};

/** The calling convention of the library's functions on a platform and processor. */
function convention(platform = process.platform, arch = process.arch) {
  return platform === 'win32' && arch === 'ia32' ? '__stdcall' : '';
}

function libraryFileNames(platform = process.platform) {
  return platform === 'win32' ? ['tolvex.dll'] : ['libtolvex.so.2', 'libtolvex.so'];
}

let loaded = null;

function bind(lib, where) {
  const conv = convention();
  // The trace callback's type: void fn(void *context, const char *line).
  const traceFn = declared('tolvex_trace_fn',
    () => koffi.proto(`void ${conv} tolvex_trace_fn(void *context, const char *line)`));
  // The watch's callback: void fn(void *context, int event, const tolvex_device_info *info).
  const watchFn = declared('tolvex_watch_fn',
    () => koffi.proto(`void ${conv} tolvex_watch_fn(void *context, int event, const tolvex_device_info *info)`));
  const fns = {};
  const declare = (name, [result, args]) =>
    conv ? lib.func(conv, name, result, args) : lib.func(name, result, args);
  for (const [name, proto] of Object.entries(PROTOTYPES)) {
    try {
      fns[name] = declare(name, proto);
    } catch (e) {
      throw new LibraryNotFound(`${where} is not a Tolvex library: it has no ${name}`, [where]);
    }
  }
  for (const [name, proto] of Object.entries(OPTIONAL_PROTOTYPES)) {
    try {
      fns[name] = declare(name, proto);
    } catch (e) {
      // an older library: the functions that need it say so
    }
  }
  return { lib, path: where, fns, traceFn, watchFn };
}

/**
 * Loads the first library `bind` accepts (bind(lib, where) returns what the
 * package keeps of it, or throws LibraryNotFound for a file that is not the
 * library), in the order of the rules above: the file the environment
 * variable `variable` names (then nothing else is tried), else each of
 * `names` in each of the folders `folders()` gives (asked only then), else
 * each of `names` on the system search path. Throws LibraryNotFound, saying
 * where it looked and `advice`.
 */
function loadFirst({ what, variable, folders, names, bind: accept, advice }) {
  const env = process.env[variable];
  if (env) {
    let lib;
    try {
      lib = koffi.load(env);
    } catch (e) {
      throw new LibraryNotFound(`cannot load ${what} named by ${variable}: ${env}: ${e.message}`, [env]);
    }
    return accept(lib, env);
  }
  const looked = [];
  const reasons = [];
  const attempt = (file) => {
    try {
      return accept(koffi.load(file), file);
    } catch (e) {
      if (e instanceof LibraryNotFound) throw e;
      reasons.push(`${file}: ${e.message}`);
      return null;
    }
  };
  for (const file of folders().flatMap((d) => names.map((n) => path.join(d, n)))) {
    looked.push(file);
    if (!fs.existsSync(file)) {
      reasons.push(`${file}: not there`);
      continue;
    }
    const found = attempt(file);
    if (found !== null) return found;
  }
  looked.push('the system search path');
  for (const name of names) {
    const found = attempt(name);
    if (found !== null) return found;
  }
  throw new LibraryNotFound(`cannot find ${what}; looked at ${reasons.join('; ')}. ${advice}`, looked);
}

/** Loads the library by the rules above; throws LibraryNotFound. */
function load() {
  return loadFirst({
    what: 'the Tolvex library',
    variable: ENV_VARIABLE,
    folders: packageFolders,
    names: libraryFileNames(),
    bind,
    advice: `Set ${ENV_VARIABLE} to the library's path, or install it beside the package ` +
      'or on the system search path.',
  });
}

/** The loaded library (loaded on first use): {lib, path, fns, traceFn}. */
function library() {
  if (loaded === null) loaded = load();
  return loaded;
}

/** A function of the library; a tolvex_ addition the library lacks throws. */
function fn(name) {
  const f = library().fns[name];
  if (f === undefined) {
    throw new TolvexError(
      `the loaded Tolvex library has no ${name}: it is older than 2.0`,
      { function: name },
    );
  }
  return f;
}

function has(name) {
  return library().fns[name] !== undefined;
}

/** The library's [name, words] for a result code, or null when it names none (older than 2.0). */
function resultWords(code) {
  if (!has('tolvex_result_name') || !has('tolvex_result_text')) return null;
  return [fn('tolvex_result_name')(code), fn('tolvex_result_text')(code)];
}

errors.setResultWords(resultWords);

let running = 0;

/** Calls a library function on a worker thread; resolves with its result. */
function callAsync(name, ...args) {
  const f = fn(name);
  return new Promise((resolve, reject) => {
    running++;
    f.async(...args, (err, result) => {
      running--;
      if (err) reject(err);
      else resolve(result);
    });
  });
}

/** Whether a call runs on a worker thread now. */
function callRunning() {
  return running > 0;
}

/** A NUL-terminated copy of a string's bytes (UTF-8 unless given). */
function cString(text, encoding = 'utf8') {
  // Written straight into a Buffer of its own (not the shared pool), which a
  // caller holding card data can zero.
  const out = Buffer.alloc(Buffer.byteLength(text, encoding) + 1);
  out.write(text, 0, encoding);
  return out;
}

/** The text of a NUL-terminated buffer. */
function textOf(buf, encoding = 'utf8') {
  const end = buf.indexOf(0);
  return buf.toString(encoding, 0, end < 0 ? buf.length : end);
}

module.exports = {
  ENV_VARIABLE,
  PACKAGE_DIR,
  PROTOTYPES,
  OPTIONAL_PROTOTYPES,
  sizes,
  struct,
  structs,
  u8,
  convention,
  libraryFileNames,
  loadFirst,
  library,
  fn,
  has,
  callAsync,
  callRunning,
  cString,
  textOf,
  koffi,
};
