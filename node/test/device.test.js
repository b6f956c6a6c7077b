'use strict';
// The package against the emulator on a pseudo-terminal, through the real library.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const util = require('node:util');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Emulator, NODE_DIR, SAMPLE, tempDir, within } = require('./helpers');
const tolvex = require('..');
const native = require('../lib/native');

test.afterEach(async () => {
  const { activeDevice } = require('../lib/device');
  const left = activeDevice();
  if (left !== null) await left.close();
  await Emulator.stopAll();
  assert.equal(left, null, 'a test left the link open');
});

async function withDevice(options, body) {
  const emu = await Emulator.start(options);
  const dev = await tolvex.open(emu.data);
  try {
    await body(dev, emu);
  } finally {
    await dev.close();
  }
}

/** The bytes without their trailing blank (zero) bytes. */
function blankless(b) {
  let n = b.length;
  while (n > 0 && b[n - 1] === 0) n--;
  return b.subarray(0, n);
}

/** What a poll of the read reply on the Device's link gives now: 0 while nothing has come. */
function pendingReadReply(dev) {
  const bufs = [0, 1, 2].map(() => Buffer.alloc(122));
  return native.fn('tolvex_poll_read')(dev._handle, ...bufs);
}

for (const tracks of [
  SAMPLE,
  [null, ';1234567890=2512?', null],
  ['%B5555^X/Y^^^?', null, ';9=?'],
  [null, null, null],
]) {
  test(`read gives the texts and readRaw the bits: ${JSON.stringify(tracks)}`, async () => {
    await withDevice({ tracks }, async (dev) => {
      const card = await dev.read({ timeout: 5000 });
      const raw = await dev.readRaw({ timeout: 5000 });
      const expected = tracks.map((t) => t || '');
      assert.deepEqual(card.tracks, expected);
      assert.equal(card.decoded, false);
      assert.deepEqual(raw.decode().tracks, expected);
      expected.forEach((t, i) => {
        // The emulator's stripe is the codec's encoding in read order.
        assert.deepEqual(blankless(raw.tracks[i]), blankless(tolvex.encodeTrack(t, tolvex.ISO[i])));
      });
    });
  });
}

test('a read card has the ISO fields, and its printed forms mask the account number', async () => {
  await withDevice({}, async (dev) => {
    const card = await dev.read({ timeout: 5000 });
    const iso = card.iso;
    assert.deepEqual([iso.layout, iso.pan, iso.panMasked, iso.name, iso.expiry, iso.serviceCode, iso.lrcOk],
      ['track1-b', '4000001234567899', '400000******7899', 'SAMPLE/CARD', '2912', '101', null]);
    assert.equal(card.trackIso(3).formatCode, '01');
    for (const shown of [String(card), util.inspect(card), JSON.stringify(card), util.inspect(iso), JSON.stringify(iso)]) {
      assert.ok(!shown.includes('4000001234567899') && !shown.includes('1234567890123456789'), shown);
    }
    assert.ok(String(card).includes('%B400000******7899^SAMPLE/CARD^'));
    assert.equal((await dev.readRaw({ timeout: 5000 })).decode().iso.lrcOk, true);
  });
});

for (const [texts, expected] of [
  [[null, ';1234567890=2512?', null], [SAMPLE[0], ';1234567890=2512?', SAMPLE[2]]],
  // Sentinels are optional in what is written; the card gets them.
  [['%A1^B?', '1234=99', '555'], ['%A1^B?', ';1234=99?', ';555?']],
]) {
  test(`write with verify: ${JSON.stringify(texts)}`, async () => {
    await withDevice({}, async (dev) => {
      const [track1, track2, track3] = texts;
      const back = await dev.write({ track1, track2, track3, verify: true, timeout: 5000 });
      assert.deepEqual(back.tracks, expected);
      assert.deepEqual((await dev.read({ timeout: 5000 })).tracks, expected);
    });
  });
}

test('verify reports what the miswriting device stored', async () => {
  await withDevice({}, async (dev, emu) => {
    await emu.control('fault miswrite');
    const e = await dev.write({ track2: ';1234567890=2512?', verify: true, timeout: 5000 }).catch((x) => x);
    assert.ok(e instanceof tolvex.VerifyMismatch && e instanceof tolvex.WriteFailed, e);
    assert.deepEqual(e.mismatches, [{ track: 2, expected: ';1234567890=2512?', read: ';2234567890=2512?' }]);
    // The message, for logs, masks the account numbers.
    assert.ok(e.message.endsWith('track 2: wrote ";******7890=2512?", read ";******7890=2512?"'), e.message);
    const raw = new tolvex.RawCard([Buffer.alloc(0), tolvex.encodeTrack(';777?'), Buffer.alloc(0)]);
    const r = await dev.writeRaw(raw, { verify: true, timeout: 5000 }).catch((x) => x);
    assert.ok(r instanceof tolvex.VerifyMismatch, r);
    assert.deepEqual(r.mismatches.map((m) => m.track), [2]);
  });
});

test('a write the card cannot hold fails with the device status', async () => {
  await withDevice({}, async (dev) => {
    for (const options of [{ track2: ';12A4?' }, { track1: `%${'A'.repeat(120)}?` }]) {
      const e = await dev.write({ ...options, timeout: 5000 }).catch((x) => x);
      assert.ok(e instanceof tolvex.WriteFailed && !(e instanceof tolvex.VerifyMismatch), e);
      assert.deepEqual([e.code, e.name, e.function], [49, 'MSR_WRITE_FAILED', 'tolvex_write']);
    }
    assert.deepEqual((await dev.read({ timeout: 5000 })).tracks, SAMPLE);
  });
});

test('write refuses before sending', async () => {
  await withDevice({}, async (dev) => {
    for (const options of [{}, { track1: 'A\0B' }, { track2: '€' }, { track1: '1'.repeat(250), track2: '2'.repeat(251) }]) {
      await assert.rejects(dev.write(options), RangeError);
    }
    await assert.rejects(dev.erase(4), RangeError);
    assert.deepEqual((await dev.read({ timeout: 5000 })).tracks, SAMPLE);
  });
});

test('a raw read written back restores the card; the caller\'s buffers stay as they were', async () => {
  await withDevice({}, async (dev, emu) => {
    const raw = await dev.readRaw({ timeout: 5000 });
    await emu.control('blank');
    const mine = raw.tracks.map((t) => Buffer.concat([t, Buffer.alloc(3)]));
    const copy = mine.map((t) => Buffer.from(t));
    await dev.writeRaw(mine, { verify: true, timeout: 5000 });
    assert.deepEqual(mine, copy);
    assert.deepEqual((await dev.read({ timeout: 5000 })).tracks, SAMPLE);
  });
});

for (const [erase, left] of [
  [[1, 2, 3], ['', '', '']],
  [[], ['', '', '']],
  [[2], [SAMPLE[0], '', SAMPLE[2]]],
  [[1, 3], ['', SAMPLE[1], '']],
]) {
  test(`erase ${JSON.stringify(erase)}`, async () => {
    await withDevice({}, async (dev) => {
      await dev.erase(...erase, { verify: true, timeout: 5000 });
      assert.deepEqual((await dev.read({ timeout: 5000 })).tracks, left);
    });
  });
}

test('settings', async () => {
  await withDevice({}, async (dev) => {
    assert.equal(await dev.coercivity(), 'high');
    await dev.setCoercivity('low');
    assert.equal(await dev.coercivity(), 'low');
    await dev.setCoercivity('high');
    assert.equal(await dev.coercivity(), 'high');
    await assert.rejects(dev.setCoercivity('medium'), RangeError);
    await dev.setLeadingZero(7, 255);
    assert.deepEqual(await dev.leadingZero(), [7, 255]);
    await assert.rejects(dev.setLeadingZero(256, 0), RangeError);
    assert.deepEqual([await dev.firmware(), await dev.model()], ['EMU-2.00', '3']);
    await dev.selectBpi(210);
    await dev.setBpc(7, 5, 5);
    await dev.ramTest();
    await dev.commTest();
    await dev.leds('green');
  });
});

const WAITS = {
  read: (dev, o) => dev.read(o),
  readRaw: (dev, o) => dev.readRaw(o),
  erase: (dev, o) => dev.erase(o),
  write: (dev, o) => dev.write({ track2: ';1?', ...o }),
};

// After a wait that ended without a card the device no longer waits: a swipe
// completes nothing, and the next read is served.
async function assertReset(dev, emu) {
  await emu.control('swipe');
  assert.equal(await dev.firmware(), 'EMU-2.00');
  assert.equal(pendingReadReply(dev), 0);
  await emu.control('card-present on');
  assert.deepEqual((await dev.read({ timeout: 5000 })).tracks, SAMPLE);
}

for (const [operation, wait] of Object.entries(WAITS)) {
  test(`no swipe: ${operation} times out and resets the device`, async () => {
    await withDevice({ cardPresent: false }, async (dev, emu) => {
      const e = await wait(dev, { timeout: 200 }).catch((x) => x);
      assert.ok(e instanceof tolvex.NoCard, e);
      assert.equal(e.name, 'TOLVEX_TIMEOUT');
      await assertReset(dev, emu);
    });
  });
}

test('a swipe ends the wait', async () => {
  await withDevice({ cardPresent: false }, async (dev, emu) => {
    setTimeout(() => emu.control('swipe'), 200);
    assert.deepEqual((await dev.read({ timeout: 10000 })).tracks, SAMPLE);
  });
});

for (const how of ['abort', 'close']) {
  test(`${how} ends a wait for a card and resets the device`, async () => {
    const emu = await Emulator.start({ cardPresent: false });
    const dev = await tolvex.open(emu.data);
    const ac = new AbortController();
    const reason = new Error('the customer walked away');
    setTimeout(() => (how === 'abort' ? ac.abort(reason) : dev.close()), 200);
    const e = await dev.read({ signal: ac.signal }).catch((x) => x);
    assert.ok(e instanceof tolvex.Cancelled, e);
    assert.equal(e.name, 'AbortError');
    if (how === 'abort') {
      assert.equal(e.cause, reason);
      await assertReset(dev, emu);
      // A signal aborted already sends nothing.
      await assert.rejects(dev.read({ signal: ac.signal }), tolvex.Cancelled);
      assert.equal(await dev.firmware(), 'EMU-2.00');
      await dev.close();
    } else {
      assert.ok(dev.closed);
      await assert.rejects(dev.read(), /closed/);
    }
  });
}

test('an abort while the read still waits for a worker thread ends it once it begins', async () => {
  // Five readers waiting at once fill libuv's four worker threads; here one
  // thread, held by a read on another reader: the aborted read has not
  // begun when the abort comes, and its cancel alone would be dropped.
  const emus = [await Emulator.start({ cardPresent: false }), await Emulator.start({ cardPresent: false })];
  const child = spawn(process.execPath, [path.join(__dirname, 'abort-while-queued.js'), ...emus.map((e) => e.data)],
    { env: { ...process.env, UV_THREADPOOL_SIZE: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const ended = new Promise((resolve) => child.on('close', resolve));
  const code = await within(30000, 'the child process', ended).finally(() => child.kill());
  assert.equal(code, 0, err);
  const r = JSON.parse(out);
  assert.equal(r.held, 'TOLVEX_TIMEOUT');
  assert.ok(r.took >= 1000, `the read ended after ${r.took} ms, before the worker thread was free`);
  assert.ok(r.cancelled, r.error);
  assert.ok(r.took < 5000, `the read ended after ${r.took} ms`);
  assert.equal(r.firmware, 'EMU-2.00');
});

test('an aborted wait leaves the next wait on the link alone', async () => {
  await withDevice({ cardPresent: false }, async (dev, emu) => {
    const ac = new AbortController();
    setTimeout(() => ac.abort(), 100);
    await assert.rejects(dev.read({ timeout: 10000, signal: ac.signal }), tolvex.Cancelled);
    setTimeout(() => emu.control('swipe'), 300);
    assert.deepEqual((await dev.read({ timeout: 10000 })).tracks, SAMPLE);
  });
});

test('the event loop runs while a read waits: timers fire and an HTTP server answers', async () => {
  await withDevice({ cardPresent: false }, async (dev, emu) => {
    const server = http.createServer((req, res) => res.end('served'));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      let ticks = 0;
      const ticker = setInterval(() => ticks++, 10);
      const reading = dev.read({ timeout: 20000 });
      let settled = false;
      reading.then(() => { settled = true; }, () => { settled = true; });
      const body = await new Promise((resolve, reject) => {
        http.get(`http://127.0.0.1:${server.address().port}/`, (res) => {
          let text = '';
          res.on('data', (d) => { text += d; });
          res.on('end', () => resolve(text));
        }).on('error', reject);
      });
      await new Promise((resolve) => setTimeout(resolve, 300));
      clearInterval(ticker);
      assert.equal(body, 'served');
      assert.equal(settled, false, 'the read ended without a swipe');
      assert.ok(ticks >= 5, `the timer fired ${ticks} times in 300 ms`);
      await emu.control('swipe');
      assert.deepEqual((await reading).tracks, SAMPLE);
    } finally {
      server.close();
    }
  });
});

test('the event loop runs while a library call blocks on a slow reply', async () => {
  await withDevice({}, async (dev, emu) => {
    await emu.control('fault delay=100'); // each reply 100 ms late: the call waits in the library
    let ticks = 0;
    const ticker = setInterval(() => ticks++, 5);
    const started = Date.now();
    assert.equal(await dev.firmware(), 'EMU-2.00');
    const took = Date.now() - started;
    clearInterval(ticker);
    assert.ok(took >= 90, `the reply came after ${took} ms`);
    assert.ok(ticks >= 3, `the timer fired ${ticks} times during a call of ${took} ms`);
  });
});

test('a command asked for during a wait runs after it, and the card\'s reply is kept', async () => {
  await withDevice({ cardPresent: false }, async (dev, emu) => {
    const reading = dev.read({ timeout: 10000 });
    const firmware = dev.firmware();
    setTimeout(() => emu.control('swipe'), 200);
    assert.deepEqual((await reading).tracks, SAMPLE);
    assert.equal(await firmware, 'EMU-2.00');
  });
});

const OPERATIONS = {
  commTest: (d) => d.commTest(),
  firmware: (d) => d.firmware(),
  coercivity: (d) => d.coercivity(),
  read: (d) => d.read({ timeout: 5000 }),
  readRaw: (d) => d.readRaw({ timeout: 5000 }),
  write: (d) => d.write({ track2: ';1?', timeout: 5000 }),
  erase: (d) => d.erase({ timeout: 5000 }),
};

for (const [fault, operation, Raised, code] of [
  ['silent', 'commTest', tolvex.NoAnswer, -2],
  ['short', 'firmware', tolvex.NoAnswer, -2],
  ['short', 'read', tolvex.NoAnswer, -2],
  ['pause', 'commTest', tolvex.NoAnswer, -2],
  ['garbage', 'read', tolvex.ProtocolError, 1],
  ['garbage', 'coercivity', tolvex.ProtocolError, 1],
  ['status', 'commTest', tolvex.ProtocolError, 2],
  ['overlong', 'read', tolvex.ProtocolError, 3],
  ['status', 'read', tolvex.ReadFailed, 4],
  ['status', 'readRaw', tolvex.ReadFailed, 4],
  ['status', 'write', tolvex.WriteFailed, 49],
  ['status', 'erase', tolvex.WriteFailed, 49],
]) {
  test(`fault ${fault}: ${operation} rejects with ${Raised.name}`, async () => {
    await withDevice({}, async (dev, emu) => {
      await emu.control(`fault ${fault}`);
      const e = await OPERATIONS[operation](dev).catch((x) => x);
      assert.ok(e instanceof Raised, e);
      assert.equal(e.code, code);
      // The library's own words for the code.
      const [name, words] = [native.fn('tolvex_result_name')(code), native.fn('tolvex_result_text')(code)];
      assert.deepEqual([e.name, e.words], [name, words]);
      assert.ok(e.message.endsWith(`: ${code} ${name}: ${words}`), e.message);
      assert.ok(e.message.includes(emu.data), e.message);
    });
  });
}

for (const fault of ['leftover', 'delay=50']) {
  test(`fault ${fault}: the library absorbs it`, async () => {
    await withDevice({}, async (dev, emu) => {
      await emu.control(`fault ${fault}`);
      assert.deepEqual((await dev.read({ timeout: 5000 })).tracks, SAMPLE);
      assert.deepEqual((await dev.readRaw({ timeout: 5000 })).decode().tracks, SAMPLE);
      await dev.commTest();
    });
  });
}

test('a silent device fails at open, and the link is closed again', async () => {
  const emu = await Emulator.start();
  await emu.control('fault silent');
  const e = await tolvex.open(emu.data).catch((x) => x);
  assert.ok(e instanceof tolvex.NoAnswer, e);
  assert.equal(e.function, 'tolvex_open');
  const dev = await tolvex.open(emu.data, { check: false });
  await assert.rejects(dev.commTest(), tolvex.NoAnswer);
  await dev.close();
});

test('a device gone while open: the command cannot be sent', async () => {
  await withDevice({}, async (dev, emu) => {
    await emu.stop();
    for (const operation of ['read', 'commTest']) {
      const e = await OPERATIONS[operation](dev).catch((x) => x);
      assert.ok(e instanceof tolvex.LinkError, e);
      assert.deepEqual([e.code, e.name], [-1, 'MSR_ERR_SEND']);
    }
  });
});

test('reopen of a reader the listing cannot name again rejects at once', async () => {
  // The emulator's pseudo-terminal is in no listing, so the link has no
  // stable id to wait for: reopen says so at once, not at the timeout.
  await withDevice({}, async (dev, emu) => {
    const started = Date.now();
    const e = await dev.reopen(60000).catch((x) => x);
    assert.ok(Date.now() - started < 30000);
    assert.ok(e instanceof tolvex.DeviceNotFound, e);
    assert.deepEqual([e.code, e.name, e.function], [-24, 'TOLVEX_NO_DEVICE', 'tolvex_reopen']);
    assert.ok(e.message.includes(emu.data), e.message);
  });
});

test('opening a port that is not there', async () => {
  for (const [port, osError, message] of [
    ['/dev/tolvex-absent', 2, 'cannot open /dev/tolvex-absent: No such file or directory'],
    [`/dev/${'x'.repeat(30)}`, -1, 'cannot open /dev/xxxxxxxxxx'],
    ['HID:/dev/tolvex-absent', null, 'cannot open HID:/dev/tolvex-absent: '],
  ]) {
    const e = await tolvex.open(port).catch((x) => x);
    assert.ok(e instanceof tolvex.DeviceNotFound, e);
    if (osError === null) assert.ok(![null, 0].includes(e.osError), port);
    else assert.equal(e.osError, osError, port);
    assert.ok(e.message.startsWith(message), e.message);
    assert.ok(e.message.includes(e.osMessage));
  }
});

test('Symbol.asyncDispose closes the link (await using)', async () => {
  const emu = await Emulator.start();
  const dev = await tolvex.open(emu.data);
  await dev[Symbol.asyncDispose]();
  assert.ok(dev.closed);
  await (await tolvex.open(emu.data)).close(); // the one link is free again
});

/** Whether the emulator's trace shows the read command (ESC "r"). */
function receivedRead(trace) {
  return fs.existsSync(trace) && fs.readFileSync(trace, 'utf8').includes('recv 2: 1b 72');
}

test('two Devices read at once, and a reader opens once', async () => {
  const dir = tempDir();
  const traces = [1, 2].map((n) => path.join(dir, `trace${n}.txt`));
  const emus = [];
  for (const n of [1, 2]) {
    emus.push(await Emulator.start({ tracks: [null, `;${n}1111=2212?`, null], cardPresent: false,
      extra: ['--trace', traces[n - 1]] }));
  }
  const a = await tolvex.open(emus[0].data);
  const b = await tolvex.open(emus[1].data);
  const e = await tolvex.open(emus[0].data).catch((x) => x);
  assert.ok(e instanceof tolvex.LinkBusy && e instanceof tolvex.LinkError, e);
  assert.equal(e.name, 'TOLVEX_BUSY');
  // Both wait at once: each device has its read command before either card comes.
  const reads = [a, b].map((d) => d.read({ timeout: 10000 }));
  for (let i = 0; i < 200 && !traces.every(receivedRead); i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(traces.every(receivedRead), 'both reads reached their devices');
  for (const emu of emus) await emu.control('swipe');
  assert.deepEqual((await Promise.all(reads)).map((c) => c.tracks[1]), [';11111=2212?', ';21111=2212?']);
  await a.close();
  await b.close();
  await assert.rejects(a.read(), tolvex.TolvexError);
  const again = await tolvex.open(emus[0].data);
  await again.commTest();
  await again.close();
});

test('a second copy of the package in the process loads, and shares the one link', async () => {
  const copy = tempDir();
  for (const f of ['package.json', 'index.js', 'lib']) fs.cpSync(path.join(NODE_DIR, f), path.join(copy, f), { recursive: true });
  fs.symlinkSync(path.join(NODE_DIR, 'node_modules'), path.join(copy, 'node_modules')); // the same koffi
  const other = require(copy);
  assert.equal(String(new other.Card(['', SAMPLE[1]])), String(new tolvex.Card(['', SAMPLE[1]])));
  const emu = await Emulator.start();
  const dev = await tolvex.open(emu.data);
  await assert.rejects(other.open(emu.data), other.LinkBusy);
  await dev.close();
  const mine = await other.open(emu.data);
  assert.equal(await mine.firmware(), 'EMU-2.00');
  await mine.close();
});

test('probing, and auto', async () => {
  const { internal } = require('../lib/device');
  const real = internal.listed;
  const a = await Emulator.start();
  const b = await Emulator.start();
  const listing = (...names) => {
    internal.listed = () => names.map((name) => ({ kind: 'serial', name, path: name }));
  };
  try {
    await b.control('fault silent');
    listing('/dev/tolvex-absent', b.data, a.data);
    const probed = await tolvex.listDevices({ probe: true });
    assert.deepEqual(probed.map((d) => [d.answers, d.model, d.firmware]),
      [[false, undefined, undefined], [false, undefined, undefined], [true, '3', 'EMU-2.00']]);
    assert.ok(probed[0].problem.startsWith('open /dev/tolvex-absent'), probed[0].problem);
    assert.ok(probed[1].problem.startsWith(`no answer from the device on ${b.data}`));
    // A reader a Device holds is left alone by a probe.
    const dev = await tolvex.open(a.data);
    const held = (await tolvex.listDevices({ probe: true }))[2];
    assert.ok(held.answers === false && held.problem, held);
    await dev.close();
  } finally {
    internal.listed = real;
  }
  // "auto" is the library's choice among the devices the system lists
  // (pseudo-terminals are not listed): here none of them answers.
  await assert.rejects(tolvex.open('auto'), /no device/);
});

test('listDevices', async () => {
  for (const d of await tolvex.listDevices()) {
    assert.ok(['serial', 'hid'].includes(d.kind) && d.name);
    assert.ok(d.vendorId === null || (d.vendorId >= 0 && d.vendorId <= 0xffff));
  }
});

test('trace lines hide card data unless asked for', async () => {
  await withDevice({}, async (dev) => {
    for (const data of [false, true]) {
      const lines = [];
      await tolvex.trace((line) => lines.push(line), { data });
      await dev.read({ timeout: 5000 });
      await tolvex.trace(null);
      const count = lines.length;
      await dev.commTest();
      assert.equal(lines.length, count); // stopped
      const hidden = lines.some((l) => l.includes('bytes of card data]'));
      assert.ok(count > 0 && hidden === !data, lines.join('\n'));
    }
  });
});

test('the buffers a write hands the library are zeroed once sent', async () => {
  for (const readerGone of [false, true]) {
    await withDevice({}, async (dev, emu) => {
      // Every Buffer the package makes for the two writes, as it made it.
      const made = [];
      const cString = native.cString;
      const writeBuffers = tolvex.RawCard.prototype.writeBuffers;
      native.cString = (...args) => {
        const b = cString(...args);
        made.push([b, b.some((x) => x !== 0)]);
        return b;
      };
      tolvex.RawCard.prototype.writeBuffers = function recorded() {
        const bufs = writeBuffers.call(this);
        for (const b of bufs) made.push([b, b.some((x) => x !== 0)]);
        return bufs;
      };
      try {
        if (readerGone) await emu.stop();
        const track2 = ';1234567890=2512?';
        const raw = tolvex.RawCard.encode(['', track2, '']);
        for (const write of [() => dev.write({ track2, timeout: 5000 }), () => dev.writeRaw(raw, { timeout: 5000 })]) {
          await write().catch((e) => assert.ok(readerGone && e instanceof tolvex.LinkError, e));
        }
      } finally {
        native.cString = cString;
        tolvex.RawCard.prototype.writeBuffers = writeBuffers;
      }
      assert.ok(made.filter(([, held]) => held).length >= 2, `${made.length} buffers`);
      for (const [b] of made) assert.ok(b.every((x) => x === 0), `left: ${b.toString('hex')}`);
    });
  }
});
