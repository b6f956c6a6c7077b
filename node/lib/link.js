'use strict';
// The process's one link: every call that uses it runs alone, in the order
// asked, on koffi's worker threads, so that waiting for the device never
// blocks the JavaScript thread.

//
// The queue and the open Device are kept process-wide (under a registered
// symbol), so that two copies of the package in one program, such as an app's
// and a plugin's, still share the library's one link.

const shared = (globalThis[Symbol.for('tolvex.link')] ??= { tail: Promise.resolve(), active: null });

/** Runs `job` (an async function) once every job queued before it has ended. */
function exclusive(job) {
  const run = shared.tail.then(() => job());
  shared.tail = run.then(() => undefined, () => undefined);
  return run;
}

module.exports = { exclusive, shared };
