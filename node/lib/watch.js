'use strict';
// Readers and serial ports as they arrive and leave (tolvex_watch_start):
//
//   const w = tolvex.watch();
//   w.on('arrived', (e) => console.log('arrived', e.device.name, e.id));
//   w.on('left', (e) => console.log('left', e.device.name));
//   for await (const e of w) { ... }      // or as an async iterator
//   await w.stop();
//
// The first events are an 'arrived' for each device present (as
// listDevices() gives them); then one for each card reader on USB HID and
// each serial port on USB that arrives or leaves. A departure carries the
// description its arrival had; `id` is the device's stable id, the same
// after a replug on another node, which open() takes. One watch runs per
// process (the library's rule).

const { EventEmitter } = require('node:events');
const native = require('./native');
const { TolvexError } = require('./errors');
const { internal } = require('./device');

const ARRIVED = 1;

class Watch extends EventEmitter {
  constructor() {
    super();
    const { watchFn } = native.library();
    native.fn('tolvex_watch_start');
    this._queue = [];
    this._waiting = [];
    this._stopped = false;
    // The library calls this on a thread of its own; koffi hands the call
    // to this thread's event loop.
    this._registered = native.koffi.register((_context, event, info) => {
      try {
        // The info is the first member of a tolvex_device_entry: the id follows it.
        const device = internal.entryOf(native.koffi.decode(info, native.structs.DeviceEntry));
        const e = { event: event === ARRIVED ? 'arrived' : 'left', device, id: device.id };
        this._deliver(e);
      } catch (err) {
        // an exception must not unwind through the library
      }
    }, native.koffi.pointer(watchFn));
    // The calls come from outside the event loop, which holds nothing else
    // of the watch's: a timer keeps it running until stop().
    this._alive = setInterval(() => {}, 1 << 30);
    if (native.fn('tolvex_watch_start')(this._registered, null) !== 1) {
      clearInterval(this._alive);
      native.koffi.unregister(this._registered);
      throw new TolvexError('cannot watch for devices: a watch runs already, or this system gives no device notices',
        { function: 'tolvex_watch_start' });
    }
  }

  _deliver(e) {
    if (this._stopped) return;
    this.emit('event', e);
    this.emit(e.event, e);
    const next = this._waiting.shift();
    if (next) next({ value: e, done: false });
    else if (this.listenerCount('event') + this.listenerCount('arrived') + this.listenerCount('left') === 0) this._queue.push(e);
  }

  /** Ends the watch; once it resolves, no event comes. Safe to call twice. */
  async stop() {
    if (this._stopped) return;
    this._stopped = true;
    // On a worker thread: the library waits for a callback that runs on this thread.
    await native.callAsync('tolvex_watch_stop');
    native.koffi.unregister(this._registered);
    clearInterval(this._alive);
    for (const w of this._waiting.splice(0)) w({ value: undefined, done: true });
    this.emit('stop');
  }

  [Symbol.asyncIterator]() {
    return {
      next: () => {
        if (this._queue.length > 0) return Promise.resolve({ value: this._queue.shift(), done: false });
        if (this._stopped) return Promise.resolve({ value: undefined, done: true });
        return new Promise((resolve) => this._waiting.push(resolve));
      },
      return: async () => {
        await this.stop();
        return { value: undefined, done: true };
      },
    };
  }
}

/** Starts watching readers and serial ports; see Watch. */
function watch() {
  return new Watch();
}

module.exports = { watch, Watch };
