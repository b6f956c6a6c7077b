'use strict';
// The package's errors: one class hierarchy under TolvexError.
//
//   TolvexError
//   ├── LibraryNotFound    the shared library could not be found or loaded
//   ├── LinkError          the command could not be sent (MSR_ERR_SEND)
//   │   ├── DeviceNotFound the port or reader could not be opened / none found
//   │   └── LinkBusy       the reader is open in another Device or program
//   ├── NoAnswer           the device did not answer in time (MSR_ERR_RECEIVE)
//   ├── ProtocolError      the reply was malformed (MSR_ERR_NO_ESC, _REPLY, _TRACK)
//   │   └── ReadFailed     the device reported a failed read (MSR_ERR_STATUS)
//   ├── WriteFailed        the device reported a failed write or erase (MSR_WRITE_FAILED)
//   │   └── VerifyMismatch the card read back differs from what was written
//   ├── NoCard             no card was swiped within the timeout
//   ├── Cancelled          an AbortSignal or close() ended the wait for a card
//   ├── InvalidArgument    refused before sending (MSR_ERR_ARGUMENT)
//   ├── DecodeError        raw bits that do not decode in the track's format
//   └── CardImageError     a card image that is refused
//
// An error from a result code carries the code (.code), its name in tolvex.h
// (.name, "MSR_ERR_RECEIVE"), the library function that returned it
// (.function) and the library's words for it (.words); the message has the
// tolvex tool's form "<what failed>: <code> <NAME>: <words>". Errors without
// a code have .code null and their class name as .name.

// While polling, -1 is the pending count that could not be read, not a failed send.
const PENDING_UNAVAILABLE = [
  'MSR_PENDING_UNAVAILABLE',
  'the count of waiting reply bytes could not be read',
];

// This module sits below the loader (native.js requires it for its errors),
// so it does not call the library itself: the loader, when it is loaded,
// hands over the function that asks the library. resultWords(code) gives
// [name, words], or null when the library names no results (older than 2.0).
let resultWords = null;

/** Where describe() gets the library's words: native.js calls this once. */
function setResultWords(source) {
  resultWords = source;
}

/**
 * [name, words] of a result code (polling: of a polling function). The words
 * are the library's own (tolvex_result_name, tolvex_result_text), as the
 * tolvex tool shows them; a code the library does not define is named by its
 * number, "result 77".
 */
function describe(code, polling = false) {
  if (polling && code === -1) return PENDING_UNAVAILABLE;
  const said = resultWords === null ? null : resultWords(code);
  if (said === null) {
    return [`result ${code}`, 'a result the loaded library does not name (it is older than 2.0)'];
  }
  const [name, words] = said;
  return [/^(MSR_|TOLVEX_)/.test(name) ? name : `result ${code}`, words];
}

class TolvexError extends Error {
  constructor(message, { code = null, name = null, function: fn = null, words = null, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    Object.defineProperty(this, 'name', {
      value: name || new.target.name,
      enumerable: false,
      writable: true,
      configurable: true,
    });
    this.code = code;
    this.function = fn;
    this.words = words;
  }
}

class LibraryNotFound extends TolvexError {
  constructor(message, looked) {
    super(message);
    this.looked = [...looked];
  }
}
class LinkError extends TolvexError {}
class DeviceNotFound extends LinkError {
  constructor(message, { osError = null, osMessage = null, ...rest } = {}) {
    super(message, rest);
    this.osError = osError;
    this.osMessage = osMessage;
  }
}
class LinkBusy extends LinkError {}
class NoAnswer extends TolvexError {}
class ProtocolError extends TolvexError {}
class ReadFailed extends ProtocolError {}
class WriteFailed extends TolvexError {}
class VerifyMismatch extends WriteFailed {
  constructor(message, mismatches = [], options = {}) {
    super(message, options);
    // [{track, expected, read}] for each track that differs.
    this.mismatches = mismatches;
  }
}
class NoCard extends TolvexError {}
class Cancelled extends TolvexError {
  constructor(message, options) {
    // Named as the aborted waits of Node's own functions are.
    super(message, { ...options, name: 'AbortError' });
  }
}
class InvalidArgument extends TolvexError {}
class DecodeError extends TolvexError {}
class CardImageError extends TolvexError {}

const BY_CODE = {
  '-1': LinkError,
  '-2': NoAnswer,
  '-3': InvalidArgument,
  1: ProtocolError,
  2: ProtocolError,
  3: ProtocolError,
  4: ReadFailed,
  49: WriteFailed,
  // The results of the link functions (tolvex.h: TOLVEX_TIMEOUT ...).
  '-20': NoCard,
  '-21': Cancelled,
  '-22': VerifyMismatch,
  '-23': LinkBusy,
  '-24': DeviceNotFound,
  '-25': DeviceNotFound,
  '-26': DeviceNotFound,
  '-27': LinkError,
};

/** The error for result `code` of `fn`; `what` says what failed. */
function fromCode(code, fn, what, polling = false) {
  const [name, words] = describe(code, polling);
  const Cls = BY_CODE[code] || ProtocolError;
  const shown = /^(MSR_|TOLVEX_)/.test(name) ? `${code} ${name}` : `${code}`;
  const options = { code, name, function: fn, words };
  const message = `${what}: ${shown}: ${words}`;
  return Cls === VerifyMismatch ? new Cls(message, [], options) : new Cls(message, options);
}

module.exports = {
  setResultWords,
  describe,
  fromCode,
  TolvexError,
  LibraryNotFound,
  LinkError,
  DeviceNotFound,
  LinkBusy,
  NoAnswer,
  ProtocolError,
  ReadFailed,
  WriteFailed,
  VerifyMismatch,
  NoCard,
  Cancelled,
  InvalidArgument,
  DecodeError,
  CardImageError,
};
