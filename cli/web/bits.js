// Track formats, the write form's character check and the picture of a raw
// track's bits. No network, no page state: app.js calls these.
"use strict";

const TolvexBits = (() => {
  // The ISO layouts the device reads: bits per character with the parity
  // bit, odd parity, sentinels as values before the character offset.
  const FORMATS = {
    1: { width: 7, start: 5, end: 31, offset: 32, set: "space to _ (upper case, digits and ! \" # $ & ' ( ) * + , - . / : ; < = > @ [ \\ ] ^ _)" },
    2: { width: 5, start: 11, end: 15, offset: 48, set: "0-9 : < = >" },
    3: { width: 5, start: 11, end: 15, offset: 48, set: "0-9 : < = >" },
  };
  const MAX_CHARS = 121; // with both sentinels: what a read reply carries

  function formatOf(track) {
    return FORMATS[track] || FORMATS[2];
  }

  // Checks a text typed for writing: null when it can be written, else the
  // words saying why not. Sentinels at either end are optional.
  function checkText(track, text) {
    const f = formatOf(track);
    const ss = String.fromCharCode(f.start + f.offset);
    const es = String.fromCharCode(f.end + f.offset);
    let data = text;
    if (data.startsWith(ss)) data = data.slice(1);
    if (data.endsWith(es)) data = data.slice(0, -1);
    const limit = 1 << (f.width - 1);
    for (let i = 0; i < data.length; i++) {
      const ch = data[i];
      const c = data.charCodeAt(i);
      if (c < f.offset || c >= f.offset + limit) {
        const hex = c.toString(16).toUpperCase().padStart(2, "0");
        return `'${ch}' (0x${hex}) is not a character of track ${track} (${f.set})`;
      }
      if (ch === ss || ch === es) return `the sentinel '${ch}' cannot stand inside the data`;
    }
    if (data.length + 2 > MAX_CHARS) return `${data.length + 2} characters with the sentinels: at most ${MAX_CHARS}`;
    return null;
  }

  function hexToBits(hex) {
    const bits = [];
    const clean = (hex || "").replace(/\s+/g, "");
    for (let i = 0; i + 1 < clean.length; i += 2) {
      const b = parseInt(clean.substr(i, 2), 16);
      for (let k = 7; k >= 0; k--) bits.push((b >> k) & 1);
    }
    return bits;
  }

  // Splits a raw track (hex, read order: first bit the most significant of
  // the first byte) into characters from its first bit: the start
  // sentinel, data, end sentinel, then the LRC. Each character records its
  // bits, value, glyph, whether its parity holds, and its role.
  // `found` (optional) is the format the server found from the bits (a
  // read's "detected"): its width, parity and sentinels, read in its
  // direction from its start bit.
  function analyse(hex, track, found) {
    let f = formatOf(track);
    let bits = hexToBits(hex);
    const total = bits.length;
    let skipped = 0;
    if (found) {
      f = {
        width: found.width,
        start: found.start_sentinel,
        end: found.end_sentinel,
        offset: found.width <= 5 ? 48 : 32,
        parity: { none: 0, odd: 1, even: 2 }[found.parity],
      };
      if (found.direction === "backward") bits.reverse();
      skipped = found.start_bit;
      bits = bits.slice(skipped);
    }
    const parity = f.parity === undefined ? 1 : f.parity;
    const valueBits = parity ? f.width - 1 : f.width;
    const chars = [];
    let lrc = 0;
    let pos = 0;
    let state = "start"; // start, data, lrc, after
    while (pos + f.width <= bits.length && state !== "after") {
      const group = bits.slice(pos, pos + f.width);
      let value = 0;
      for (let k = 0; k < valueBits; k++) value |= group[k] << k;
      const ones = group.reduce((a, b) => a + b, 0);
      const parityOk = parity === 0 || ones % 2 === (parity === 1 ? 1 : 0);
      let role = "data";
      let lrcOk = null;
      if (state === "start") {
        role = value === f.start ? "sentinel" : "data";
        state = "data";
      } else if (state === "lrc") {
        role = "lrc";
        lrcOk = value === lrc;
        state = "after";
      } else if (value === f.end) {
        role = "sentinel";
        state = "lrc";
      }
      if (role !== "lrc") lrc ^= value;
      chars.push({ start: pos, bits: group, value, glyph: String.fromCharCode(value + f.offset), parityOk, role, lrcOk });
      pos += f.width;
    }
    const rest = bits.slice(pos);
    const lrcChar = chars.find((c) => c.role === "lrc");
    const backward = !!(found && found.direction === "backward");
    return {
      track,
      width: f.width,
      parity,
      skipped,
      backward,
      // The raw bit (read order) that bit i of this reading is.
      rawBit: (i) => (backward ? total - 1 - (skipped + i) : skipped + i),
      chars,
      rest,
      startOk: chars.length > 0 && chars[0].value === f.start && chars[0].role === "sentinel",
      endFound: state === "lrc" || state === "after",
      lrcOk: lrcChar ? lrcChar.lrcOk && lrcChar.parityOk : null,
      parityErrors: chars.filter((c) => !c.parityOk).length,
    };
  }

  // The characters of a reading that hold any of the raw bits `hidden`: a
  // track read the other way round, or from another start, hides the same
  // bits as the reading that found the digits.
  function cellsOver(a, hidden) {
    const cells = new Set();
    a.chars.forEach((c, i) => {
      for (let b = c.start; b < c.start + c.bits.length; b++) {
        if (hidden.has(a.rawBit(b))) {
          cells.add(i);
          return;
        }
      }
    });
    return cells;
  }

  // The raw track's hex with every byte that holds one of the raw bits
  // `hidden` shown as "**".
  function maskHex(hex, hidden) {
    const clean = (hex || "").replace(/\s+/g, "");
    if (hidden.size === 0) return clean;
    const bytes = new Set([...hidden].map((b) => b >> 3));
    let out = "";
    for (let i = 0; i + 1 < clean.length; i += 2) out += bytes.has(i >> 1) ? "**" : clean.substr(i, 2);
    return out;
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The picture: one box per character (its bits, first bit left, parity
  // bit last; the glyph below), failed parity and a wrong LRC in red, and
  // the bits after the LRC in grey.
  // The characters in `cells` (cellsOver) are drawn masked: no bits, no
  // glyph, no title that names them.
  // Bits after the characters that are among the raw bits `hidden` are
  // drawn as dots.
  function render(container, a, cells, hidden) {
    container.textContent = "";
    const pic = el("div", "bits");
    pic.setAttribute("data-track", String(a.track));
    a.chars.forEach((c, i) => {
      if (cells && cells.has(i)) {
        const box = el("div", "char masked");
        box.title = "account number digit, masked";
        const row = el("div", "bitrow");
        c.bits.forEach(() => row.appendChild(el("span", "bit", "•")));
        box.appendChild(row);
        box.appendChild(el("div", "glyph", "*"));
        pic.appendChild(box);
        return;
      }
      const box = el("div", "char " + c.role + (c.parityOk ? "" : " bad-parity") + (c.lrcOk === false ? " bad-lrc" : ""));
      box.title = c.role === "lrc"
        ? `LRC ${c.lrcOk ? "checks out" : "does not match"}${c.parityOk ? "" : ", parity fails"}`
        : `'${c.glyph}' = ${c.value}${c.parityOk ? "" : ", parity fails"}`;
      const row = el("div", "bitrow");
      c.bits.forEach((b, k) => row.appendChild(el("span", "bit" + (a.parity && k === c.bits.length - 1 ? " parity" : ""), String(b))));
      box.appendChild(row);
      box.appendChild(el("div", "glyph", c.role === "lrc" ? "LRC" : c.glyph));
      pic.appendChild(box);
    });
    if (a.rest.length > 0) {
      const tail = el("div", "char after");
      const row = el("div", "bitrow");
      const shown = a.rest.slice(0, 48);
      const from = a.chars.length > 0 ? a.chars[a.chars.length - 1].start + a.width : 0;
      shown.forEach((b, k) => {
        const masked = hidden && hidden.has(a.rawBit(from + k));
        row.appendChild(el("span", "bit", masked ? "•" : String(b)));
      });
      tail.appendChild(row);
      tail.appendChild(el("div", "glyph", `${a.rest.length} bits after` + (a.rest.length > shown.length ? " (first 48 shown)" : "")));
      pic.appendChild(tail);
    }
    const notes = [];
    if (a.backward) notes.push("bits reversed (swiped backwards)");
    if (a.skipped > 0) notes.push(`${a.skipped} bits before the start sentinel left out`);
    if (a.chars.length === 0) notes.push("no bits");
    else {
      if (!a.startOk) notes.push("no start sentinel at the first bit");
      if (a.parityErrors > 0) notes.push(`${a.parityErrors} character${a.parityErrors > 1 ? "s" : ""} with failed parity`);
      if (!a.endFound) notes.push("no end sentinel");
      else if (a.lrcOk === null) notes.push("no LRC after the end sentinel");
      else notes.push(a.lrcOk ? "LRC checks out" : "LRC does not match");
    }
    container.appendChild(pic);
    container.appendChild(el("p", "bits-note", notes.join("; ")));
  }

  return { formatOf, checkText, analyse, cellsOver, maskHex, render };
})();
