'use strict';
// The library of a Linux build tree and the device emulator on a
// pseudo-terminal, driven through its control terminal.
//
// The build tree is TOLVEX_BUILD_DIR, else build/linux at the top of the
// source tree; the library loaded is its lib/libtolvex.so unless
// TOLVEX_LIBRARY names another.

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const tty = require('tty');

const NODE_DIR = path.resolve(__dirname, '..');
const ROOT = path.resolve(NODE_DIR, '..');
const BUILD = process.env.TOLVEX_BUILD_DIR || path.join(ROOT, 'build', 'linux');
const LIBRARY = process.env.TOLVEX_LIBRARY || path.join(BUILD, 'lib', 'libtolvex.so');
const EMULATOR = path.join(BUILD, 'bin', 'tolvex-emu');
process.env.TOLVEX_LIBRARY = LIBRARY;

const SAMPLE = Object.freeze([
  '%B4000001234567899^SAMPLE/CARD^2912101?',
  ';4000001234567899=2912101?',
  ';011234567890123456789=1234?',
]);

/**
 * The layouts of the package's struct declarations (native.js's and
 * cardlib.js's), in the form the build's struct_layouts program gives the C
 * compiler's: {name: {size, members: {member: [offset, size]}}}.
 * Self-contained: the Wine test runs its source in Node for Windows.
 */
function declaredLayouts(native, cardlib) {
  const { koffi } = native;
  const out = {};
  for (const type of [...Object.values(native.structs), ...Object.values(cardlib.structs)]) {
    const { name, size, members } = koffi.introspect(type);
    out[name] = { size, members: {} };
    for (const m of Object.values(members)) out[name].members[m.name] = [m.offset, koffi.sizeof(m.type)];
  }
  return out;
}

/** The C compiler's layouts of the public structs, from a build's struct_layouts. */
function compilerLayouts(build = BUILD) {
  return JSON.parse(execFileSync(path.join(build, 'bin', 'struct_layouts'), { encoding: 'utf8' }));
}

/** A card image document with the given track texts (null: blank). */
function cardJson(tracks) {
  return JSON.stringify({ format: 1, tracks: tracks.map((t) => (t === null ? null : { text: t })) });
}

// Scratch folders, removed when the test process ends.
const scratch = [];
process.on('exit', () => {
  for (const d of scratch) fs.rmSync(d, { recursive: true, force: true });
});

function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvex-node-'));
  scratch.push(d);
  return d;
}

function within(ms, what, promise) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

/** tolvex-emu with a control terminal; `data` is the port to open. */
class Emulator {
  static async start({ tracks = SAMPLE, cardPresent = true, extra = [] } = {}) {
    if (!fs.existsSync(EMULATOR)) throw new Error(`${EMULATOR} is missing: build the linux preset first`);
    const work = tempDir();
    fs.writeFileSync(path.join(work, 'card.json'), cardJson(tracks));
    const args = ['--card', path.join(work, 'card.json'), '--control', path.join(work, 'control'),
      '--link', path.join(work, 'data'), ...(cardPresent ? ['--card-present'] : []), ...extra];
    const proc = spawn(EMULATOR, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    proc.stderr.on('data', (d) => { err += d; });
    // Its two terminals' paths, one a line.
    await within(5000, `tolvex-emu did not start (${err})`, new Promise((resolve, reject) => {
      proc.stdout.on('data', (d) => {
        out += d;
        if (out.split('\n').length > 2) resolve();
      });
      proc.on('exit', () => reject(new Error(`tolvex-emu did not start: ${err}`)));
    }));
    const [data, control] = out.split('\n');
    const e = new Emulator(proc, work, data, control);
    Emulator.running.add(e);
    return e;
  }

  constructor(proc, work, data, control) {
    this.proc = proc;
    this.work = work;
    this.data = data;
    execFileSync('stty', ['-F', control, 'raw', '-echo']);
    const fd = fs.openSync(control, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
    this._in = new tty.ReadStream(fd);
    this._answer = '';
    this._waiting = null;
    this._in.on('data', (d) => {
      this._answer += d.toString();
      if (this._waiting && this._answer.includes('\n')) this._waiting();
    });
    this._fd = fd;
  }

  /** Sends one control request; rejects unless the answer is "ok". */
  async control(line) {
    this._answer = '';
    const answered = new Promise((resolve) => { this._waiting = resolve; });
    fs.writeSync(this._fd, `${line}\n`);
    await within(5000, `emulator request ${line}`, answered);
    this._waiting = null;
    const answer = this._answer.trim();
    if (answer !== 'ok') throw new Error(`emulator refused ${JSON.stringify(line)}: ${answer}`);
  }

  /** Puts a card with these track texts into the emulator. */
  async load(tracks) {
    const p = path.join(this.work, 'next-card.json');
    fs.writeFileSync(p, cardJson(tracks));
    await this.control(`card ${p}`);
  }

  async stop() {
    Emulator.running.delete(this);
    if (this._in) {
      this._in.destroy();
      this._in = null;
    }
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      const ended = new Promise((resolve) => this.proc.once('exit', resolve));
      this.proc.kill('SIGTERM');
      await within(5000, 'tolvex-emu stop', ended);
    }
    fs.rmSync(this.work, { recursive: true, force: true });
  }

  static async stopAll() {
    for (const e of [...Emulator.running]) await e.stop();
  }
}
Emulator.running = new Set();

module.exports = {
  NODE_DIR, ROOT, BUILD, LIBRARY, EMULATOR, SAMPLE, cardJson, declaredLayouts, compilerLayouts, tempDir, within, Emulator,
};
