'use strict';
// The queue of one link: the calls on a Device run one at a time, in the
// order asked, on koffi's worker threads, so that waiting for the device
// never blocks the JavaScript thread. Two Devices have two queues and run at
// once (the library serializes the calls on a link as well).

class Queue {
  constructor() {
    this.tail = Promise.resolve();
  }

  /** Runs `job` (an async function) once every job queued before it has ended. */
  run(job) {
    const run = this.tail.then(() => job());
    this.tail = run.then(() => undefined, () => undefined);
    return run;
  }
}

module.exports = { Queue };
