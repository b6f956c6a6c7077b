'use strict';
// tolvex.watch() on the platform's own device notices (no device comes or
// goes on the machine the tests run on; the VM tests plug real ones): each
// device present once, as an event and through the async iterator; stop
// ends both.

const test = require('node:test');
const assert = require('node:assert/strict');
require('./helpers');
const tolvex = require('..');

const present = async () => (await tolvex.listDevices()).map((d) => `${d.name} ${d.serialNumber}`);

test('the async iterator gives each device present, then ends when stopped', async () => {
  const want = await present();
  const w = tolvex.watch();
  const got = [];
  for await (const e of w) {
    assert.equal(e.event, 'arrived');
    assert.ok(e.id.length > 0);
    got.push(`${e.device.name} ${e.device.serialNumber}`);
    if (got.length === want.length) break; // ends the watch
  }
  assert.deepEqual(got, want);
});

test('events on the emitter, none after stop, and a second watch refused while one runs', async () => {
  const w = tolvex.watch();
  assert.throws(() => tolvex.watch(), /a watch runs already/);
  const got = [];
  w.on('arrived', (e) => got.push(e.device.name));
  await new Promise((resolve) => setTimeout(resolve, 300));
  await w.stop();
  const after = got.length;
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(got.length, after);
  assert.deepEqual(got, (await tolvex.listDevices()).map((d) => d.name));
  await w.stop();
  await tolvex.watch().stop(); // had again once the first stopped
});
