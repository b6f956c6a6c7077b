'use strict';
// Card images: a card's tracks as a JSON document ("format": 1), the same
// documents the tolvex tool's dump writes and restore reads and the device
// emulator loads (docs/card-image.md). Reading and writing them is the card
// library's: a refused document says where and why, as
// "card.json:7: tracks[1].raw: ...".

const fs = require('fs');
const util = require('util');
const cardlib = require('./cardlib');
const codec = require('./codec');
const { Card, RawCard } = require('./cards');
const { CardImageError, DecodeError } = require('./errors');

const COERCIVITY = [null, 'high', 'low'];

/**
 * One card: three tracks, each {text, raw, format} (text start through end
 * sentinel or null; raw the bits in read order or null; format a TrackFormat,
 * null for the track's own ISO format), the coercivity ("high", "low" or null
 * to leave the device's setting) and a description.
 */
class CardImage {
  constructor({ tracks = [], coercivity = null, description = '' } = {}) {
    const t = Array.from(tracks);
    if (t.length > 3) throw new RangeError(`a card image has at most three tracks, not ${t.length}`);
    while (t.length < 3) t.push(null);
    this.tracks = Object.freeze(t.map((x, i) => {
      const text = x?.text ?? null;
      const raw = x?.raw ? Buffer.from(x.raw) : null;
      const format = x?.format ? codec.asFormat(x.format) : null;
      if (text !== null && typeof text !== 'string') throw new TypeError(`track ${i + 1}: text is a string`);
      return Object.freeze({ text, raw, format });
    }));
    if (!COERCIVITY.includes(coercivity)) throw new RangeError(`coercivity ${coercivity}: "high", "low" or null`);
    this.coercivity = coercivity;
    this.description = String(description ?? '');
    Object.freeze(this);
  }

  /** An image of what was read: the texts of `card` and/or the bits of `raw`. */
  static fromCard(card, raw = null, { coercivity = null, description = '' } = {}) {
    const tracks = [0, 1, 2].map((i) => ({
      text: card && card.tracks[i] ? card.tracks[i] : null,
      raw: raw && raw.tracks[i].length ? raw.tracks[i] : null,
    }));
    return new CardImage({ tracks, coercivity, description });
  }

  /** Reads a document; CardImageError names the source, the line, the key and the reason. */
  static parse(json, source = 'card image') {
    const read = cardlib.imageRead(String(json), source, CardImageError);
    return new CardImage({
      tracks: read.tracks.map((t, i) => ({
        text: t.text,
        raw: t.raw,
        format: t.format ? codec.TrackFormat.fromC(t.format, cardlib.formatName(t.format, i + 1)) : null,
      })),
      coercivity: COERCIVITY[read.coercivity],
      description: read.description,
    });
  }

  /** Reads the document in a file. */
  static async load(path) {
    return CardImage.parse(await fs.promises.readFile(path, 'utf8'), String(path));
  }

  /** The document, in the layout the tool writes. */
  serialize() {
    this.tracks.forEach((t, i) => {
      const why = t.text === null ? null : cardlib.textProblem(this.formatOf(i + 1).cFormat, t.text);
      if (why !== null) throw new CardImageError(`tracks[${i}].text: ${why}`);
    });
    return cardlib.imageWrite({
      tracks: this.tracks.map((t) => ({ text: t.text, raw: t.raw, format: t.format ? t.format.cFormat : null })),
      coercivity: COERCIVITY.indexOf(this.coercivity),
      description: this.description,
    }, CardImageError);
  }

  /**
   * Writes the document into a file as `tolvex dump` does: for its owner only
   * (mode 0600 where files have modes; a card image holds the account
   * number), into a temporary file beside it that is flushed to the disk and
   * then renamed over it, so that no reader sees half a file.
   */
  async save(path) {
    const target = String(path);
    const temporary = `${target}.tmp-${process.pid}`;
    const file = await fs.promises.open(temporary, 'wx', 0o600);
    let open = true;
    try {
      await file.writeFile(this.serialize());
      await file.sync();
      open = false;
      await file.close();
      await fs.promises.rename(temporary, target);
    } catch (e) {
      if (open) await file.close().catch(() => {});
      await fs.promises.unlink(temporary).catch(() => {});
      throw e;
    }
  }

  /** The format of track 1, 2 or 3: its own, else the track's ISO format. */
  formatOf(track) {
    return this.tracks[track - 1].format || codec.ISO[track - 1];
  }

  /** The texts: each track's text, else its raw bits decoded in its format ("" when they do not). */
  toCard() {
    return new Card(this.tracks.map((t, i) => {
      if (t.text !== null) return t.text;
      if (t.raw === null) return '';
      try {
        return codec.decodeTrack(t.raw, this.formatOf(i + 1));
      } catch (e) {
        if (e instanceof DecodeError) return '';
        throw e;
      }
    }));
  }

  /** The raw bits: each track's raw bytes, else its text encoded in its format. */
  toRaw() {
    return new RawCard(this.tracks.map((t, i) => {
      if (t.raw !== null) return t.raw;
      return t.text ? codec.encodeTrack(t.text, this.formatOf(i + 1)) : Buffer.alloc(0);
    }));
  }

  [util.inspect.custom](depth, options, inspect = util.inspect) {
    const tracks = this.tracks.map((t, i) => ({
      text: t.text === null ? null : cardlib.maskedText(i + 1, t.text),
      raw: t.raw === null ? null : `${t.raw.length} bytes`,
      format: t.format ? String(t.format) : null,
    }));
    return `CardImage ${inspect({ tracks, coercivity: this.coercivity, description: this.description }, options)}`;
  }
}

module.exports = { CardImage };
