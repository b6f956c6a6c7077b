'use strict';
// Started by device.test.js with UV_THREADPOOL_SIZE=1, the two emulators'
// ports as its arguments: a read on the first holds the one worker thread,
// a read on the second waits behind it and is aborted meanwhile. Prints how
// that read ended, as JSON.

const tolvex = require('..');

async function main([busyPort, port]) {
  const busy = await tolvex.open(busyPort);
  const dev = await tolvex.open(port);
  try {
    const holding = busy.read({ timeout: 1500 }).catch((e) => e);
    const ac = new AbortController();
    const started = Date.now();
    const reading = dev.read({ timeout: 10000, signal: ac.signal }).catch((e) => e);
    setTimeout(() => ac.abort(new Error('given up')), 200);
    const e = await reading;
    const took = Date.now() - started;
    const held = await holding;
    return {
      cancelled: e instanceof tolvex.Cancelled,
      error: `${e.name}: ${e.message}`,
      took,
      held: held.name,
      firmware: await dev.firmware(),
    };
  } finally {
    await busy.close();
    await dev.close();
  }
}

main(process.argv.slice(2)).then(
  (result) => process.stdout.write(`${JSON.stringify(result)}\n`),
  (e) => {
    process.stderr.write(`${e.stack}\n`);
    process.exitCode = 1;
  });
