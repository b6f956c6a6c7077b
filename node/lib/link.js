'use strict';
// The process's one link: every call that uses it runs alone, in the order
// asked, on koffi's worker threads, so that waiting for the device never
// blocks the JavaScript thread.

let tail = Promise.resolve();

/** Runs `job` (an async function) once every job queued before it has ended. */
function exclusive(job) {
  const run = tail.then(() => job());
  tail = run.then(() => undefined, () => undefined);
  return run;
}

module.exports = { exclusive };
