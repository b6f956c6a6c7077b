// The page of `tolvex serve`. Every device action is POST /api/ACTION with
// a JSON body and the token in a header; the answer is the document that
// `tolvex --json` prints for the same command.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);

  // The token comes once, in the address `tolvex serve` printed; the tab
  // keeps it (session storage: a reload works, a new tab needs the printed
  // address again) and the address bar and the history show the bare page.
  const TOKEN_KEY = "tolvex-token";
  const token = (() => {
    const given = new URLSearchParams(location.search).get("token");
    if (given) sessionStorage.setItem(TOKEN_KEY, given);
    if (location.search || location.hash) history.replaceState(null, "", "/");
    return sessionStorage.getItem(TOKEN_KEY) || "";
  })();

  // Each tab has a link of its own on the server, on the reader it chose:
  // the tab's name, new on each load (a duplicated tab copies session
  // storage, so it is not kept there), says which.
  const tab = [...crypto.getRandomValues(new Uint8Array(12))]
    .map((b) => b.toString(16).padStart(2, "0")).join("");
  const headers = { "Content-Type": "application/json", "X-Tolvex-Token": token, "X-Tolvex-Tab": tab };
  // A tab that goes frees its reader for the others (a tab without the token
  // never had one).
  addEventListener("pagehide", () => {
    if (token) fetch("/api/release", { method: "POST", headers, body: "{}", keepalive: true }).catch(() => {});
  });

  // ------------------------------------------------------------ plumbing --

  async function api(action, body) {
    let res;
    try {
      res = await fetch("/api/" + action, {
        method: "POST",
        headers,
        body: JSON.stringify(body || {}),
        cache: "no-store",
      });
    } catch (e) {
      return { ok: false, command: action, error: { kind: "connection", message: "the page lost its server (is tolvex serve still running?)" } };
    }
    try {
      return await res.json();
    } catch (e) {
      return { ok: false, command: action, error: { kind: "connection", message: `the server answered ${res.status} without a document` } };
    }
  }

  const KIND_WORDS = {
    device: "Device error",
    usage: "Not done",
    timeout: "No card",
    verify: "Verify failed",
    no_device: "No reader",
    interrupted: "Cancelled",
    busy: "Busy",
    refused: "Refused",
    connection: "No connection",
  };

  // Says `text` through the live region (screen readers read it out); the
  // same words twice are said twice.
  let announced = 0;
  function announce(text) {
    const region = $("announce");
    const n = ++announced;
    region.textContent = "";
    setTimeout(() => { if (n === announced) region.textContent = text; }, 50);
  }

  let lastMessage = null;
  function showMessage(doc) {
    const box = $("message");
    if (!doc || doc.ok) {
      lastMessage = null;
      box.hidden = true;
      box.textContent = "";
      box.className = "";
      return;
    }
    const kind = (doc.error && doc.error.kind) || "device";
    box.className = "error kind-" + kind;
    const label = KIND_WORDS[kind] || "Error";
    // A verify failure's words hold the tracks: masked like a read's.
    lastMessage = doc;
    const masked = doc.error && doc.error.message_masked;
    const words = (!$("reveal-pan").checked && masked) || (doc.error && doc.error.message) || "unknown error";
    // "verify failed: ..." says its kind itself.
    box.textContent = words.toLowerCase().startsWith(label.toLowerCase())
      ? words[0].toUpperCase() + words.slice(1)
      : `${label}: ${words}`;
    box.hidden = false;
    announce(box.textContent);
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }

  // A card action: shows "Swipe a card…" with the elapsed time and Cancel
  // while it waits (and says it); one at a time. The keyboard's focus goes
  // to Cancel meanwhile (Escape cancels too) and back afterwards.
  let busy = false;
  async function cardAction(action, body, prompt) {
    if (busy) return null;
    busy = true;
    document.body.classList.add("busy");
    showMessage(null);
    const panel = $("swipe");
    const focused = document.activeElement;
    $("swipe-text").textContent = prompt || "Swipe a card…";
    announce($("swipe-text").textContent);
    const started = performance.now();
    const tick = () => { $("elapsed").textContent = ((performance.now() - started) / 1000).toFixed(1) + " s"; };
    tick();
    const timer = setInterval(tick, 100);
    panel.hidden = false;
    $("cancel").focus();
    try {
      const doc = await api(action, body);
      showMessage(doc);
      return doc;
    } finally {
      clearInterval(timer);
      panel.hidden = true;
      busy = false;
      document.body.classList.remove("busy");
      if (focused && focused !== document.body && document.contains(focused)) focused.focus();
    }
  }

  $("cancel").addEventListener("click", () => { api("cancel"); });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && busy) {
      e.preventDefault();
      api("cancel");
    }
  });

  // ------------------------------------------------------------- screens --

  for (const b of document.querySelectorAll("#tabs button")) {
    b.addEventListener("click", () => showScreen(b.dataset.screen));
  }
  function showScreen(name) {
    for (const b of document.querySelectorAll("#tabs button")) {
      b.classList.toggle("active", b.dataset.screen === name);
      b.setAttribute("aria-pressed", String(b.dataset.screen === name));
    }
    for (const s of document.querySelectorAll(".screen")) s.hidden = s.id !== "screen-" + name;
  }

  // -------------------------------------------------------------- device --

  function showInfo(doc) {
    const set = (id, v) => { $(id).textContent = v === undefined || v === null || v === "" ? "–" : v; };
    if (!doc.ok) {
      $("device-line").textContent = "No reader";
      $("device-line").className = "off";
      return;
    }
    set("info-port", doc.port);
    set("info-model", doc.model);
    set("info-firmware", doc.firmware);
    set("info-coercivity", { high: "high (HiCo)", low: "low (LoCo)" }[doc.coercivity] || doc.coercivity);
    set("info-leading-zero", doc.leading_zero ? `${doc.leading_zero.track13} on tracks 1 and 3, ${doc.leading_zero.track2} on track 2` : null);
    set("info-library", doc.library);
    if (doc.coercivity === "high" || doc.coercivity === "low") $("set-coercivity").value = doc.coercivity;
    if (doc.leading_zero) {
      $("set-lz13").value = doc.leading_zero.track13;
      $("set-lz2").value = doc.leading_zero.track2;
    }
    $("device-line").textContent = `Model ${doc.model}, firmware ${doc.firmware} on ${doc.port}`;
    $("device-line").className = "on";
  }

  async function refreshList() {
    const doc = await api("list");
    const sel = $("device-list");
    sel.textContent = "";
    const auto = el("option", null, "Automatic (the one reader that answers)");
    auto.value = "auto";
    sel.appendChild(auto);
    if (doc.ok) {
      for (const d of doc.devices) {
        const label = d.description ? `${d.name} – ${d.description}` : d.name;
        // A reader another tab has open serves one tab's action at a time.
        const o = el("option", null, d.in_use === "another tab" ? `${label} (open in another tab)` : label);
        o.value = d.name;
        sel.appendChild(o);
      }
    }
    // The port in use stays choosable even when the list does not show it
    // (a pseudo-terminal, a port named by hand).
    const current = $("info-port").textContent;
    if (current !== "–" && ![...sel.options].some((o) => o.value === current)) {
      const o = el("option", null, `${current} (in use)`);
      o.value = current;
      sel.appendChild(o);
    }
    if (current !== "–") sel.value = current;
  }

  async function refreshInfo() {
    const doc = await api("info");
    showInfo(doc);
    showMessage(doc);
    return doc;
  }

  $("connect").addEventListener("click", async () => {
    const typed = $("port-name").value.trim();
    const doc = await api("connect", { port: typed || $("device-list").value });
    showInfo(doc);
    showMessage(doc);
    await refreshList();
  });
  $("refresh").addEventListener("click", refreshList);

  // ---------------------------------------------------------------- read --

  let lastRead = null;
  // Tracks whose bit picture is drawn in the format found from the bits
  // rather than the track's ISO format.
  const foundView = new Set();
  const aamvaNames = {
    "aamva-track1": "driver's licence, track 1",
    "aamva-track2": "driver's licence, track 2",
    "aamva-track3": "driver's licence, track 3",
  };
  // While "Show account numbers" is unticked, every view of a read masks
  // them: the text, the fields, and for a raw read the hex and the bit
  // picture's cells that hold hidden digits. The server finds them (by
  // layout and by content, in every reading of the bits) and sends each
  // masked view beside the whole one (text_masked, iso_masked,
  // aamva_masked, raw_hidden).
  function showTracks(container, doc) {
    const reveal = $("reveal-pan").checked;
    container.textContent = "";
    for (const t of doc.tracks) {
      const card = el("div", "track");
      card.setAttribute("data-track", String(t.track));
      card.appendChild(el("h3", null, `Track ${t.track}`));
      const text = reveal ? t.text : t.text_masked;
      const found = t.detected && t.detected.found ? t.detected : null;
      let shown = t.blank ? "(blank)" : text;
      if (t.decode_result === -1 && !(found && found.clean)) shown = "(does not decode: read error)";
      card.appendChild(el("div", "track-text" + (t.blank ? " blank" : ""), shown));
      if (t.detected) {
        card.appendChild(el("p", "found-format", found
          ? `Format found from the bits: ${found.description}.`
          : `No format found from the bits (the best reading has ${t.detected.score} bits of evidence; ${t.detected.threshold} are needed).`));
      }
      if (t.aamva) {
        const fields = reveal ? t.aamva : (t.aamva_masked || t.aamva);
        const dl = el("dl", "iso");
        const add = (k, v) => { dl.appendChild(el("dt", null, k)); dl.appendChild(el("dd", null, v)); };
        add("Layout", aamvaNames[fields.layout] || fields.layout);
        for (const [k, v] of Object.entries(fields)) {
          if (k === "layout") continue;
          const name = k.replace(/_/g, " ");
          add(name.charAt(0).toUpperCase() + name.slice(1), v || "–");
        }
        card.appendChild(dl);
      }
      if (t.iso) {
        const iso = reveal ? t.iso : (t.iso_masked || t.iso);
        const dl = el("dl", "iso");
        const add = (k, v) => { dl.appendChild(el("dt", null, k)); dl.appendChild(el("dd", null, v)); };
        add("Layout", { "track1-b": "track 1, format B", track2: "track 2", track3: "track 3" }[iso.layout] || iso.layout);
        add("Account number", iso.pan + (iso.luhn_ok ? " (Luhn check passes)" : " (Luhn check fails)"));
        dl.lastChild.classList.add("pan");
        if ("name" in iso) add("Name", iso.name);
        if ("format_code" in iso) add("Format code", iso.format_code);
        if ("expiry" in iso) add("Expiry (YYMM)", iso.expiry === null ? "none" : iso.expiry);
        if ("service_code" in iso) add("Service code", iso.service_code === null ? "none" : iso.service_code);
        add("Discretionary data", iso.discretionary || "–");
        if (iso.lrc_ok !== null && iso.lrc_ok !== undefined) add("LRC", iso.lrc_ok ? "checks out" : "does not match");
        card.appendChild(dl);
      }
      if ("raw" in t) {
        const inFound = found && foundView.has(t.track);
        // The hidden bits are hidden in whichever way the picture draws
        // the bits.
        const iso = TolvexBits.analyse(t.raw, t.track);
        const foundReading = found ? TolvexBits.analyse(t.raw, t.track, found) : null;
        const hidden = new Set(reveal ? [] : t.raw_hidden || []);
        const analysis = inFound ? foundReading : iso;
        const cells = TolvexBits.cellsOver(analysis, hidden);
        const hex = TolvexBits.maskHex(t.raw, hidden);
        card.appendChild(el("div", "raw-hex", t.raw_bytes ? `${t.raw_bytes} bytes: ${hex}` : "no raw bytes"));
        if (found) {
          const b = el("button", "found-view", inFound
            ? `Draw the bits in track ${t.track}'s ISO format`
            : `Draw the bits as found: ${found.description}`);
          b.type = "button";
          b.addEventListener("click", () => {
            if (foundView.has(t.track)) foundView.delete(t.track);
            else foundView.add(t.track);
            showTracks(container, doc);
            const again = container.querySelector(`.track[data-track="${t.track}"] button.found-view`);
            if (again) again.focus();
          });
          card.appendChild(b);
        }
        const pic = el("div", "picture");
        TolvexBits.render(pic, analysis, cells, hidden);
        card.appendChild(pic);
      }
      container.appendChild(card);
    }
  }

  async function doRead(raw) {
    const doc = await cardAction("read", { raw });
    if (!doc) return;
    if (doc.ok) {
      lastRead = doc;
      foundView.clear();
      showTracks($("read-result"), doc);
      const read = doc.tracks.filter((t) => !t.blank).map((t) => t.track);
      announce(read.length ? `Card read: track${read.length > 1 ? "s" : ""} ${read.join(", ")}.` : "Card read: every track blank.");
    } else {
      lastRead = null;
      $("read-result").textContent = "";
    }
  }
  $("read-text").addEventListener("click", () => doRead(false));
  $("read-raw").addEventListener("click", () => doRead(true));
  // Ticked or not, every view shown so far is drawn again: a read, the
  // message box and a mismatch table.
  const mismatchTables = new Map();
  $("reveal-pan").addEventListener("change", () => {
    if (lastRead) showTracks($("read-result"), lastRead);
    if (lastMessage) showMessage(lastMessage);
    for (const [container, doc] of mismatchTables) {
      const old = container.querySelector("table.mismatches");
      if (!old) continue;
      old.remove();
      showMismatches(container, doc);
    }
  });

  // --------------------------------------------------------------- write --

  function checkWriteForm() {
    let ok = true;
    let any = false;
    for (const n of [1, 2, 3]) {
      const input = $("write-t" + n);
      const why = input.value === "" ? null : TolvexBits.checkText(n, input.value);
      any = any || input.value !== "";
      input.classList.toggle("invalid", why !== null);
      $("write-t" + n + "-check").textContent = why || (input.value ? "✓" : "");
      $("write-t" + n + "-check").classList.toggle("invalid", why !== null);
      ok = ok && why === null;
    }
    $("write").disabled = !(ok && any);
  }
  for (const n of [1, 2, 3]) $("write-t" + n).addEventListener("input", checkWriteForm);
  checkWriteForm();

  // Expected and read texts side by side, differing characters marked.
  function showMismatches(container, doc) {
    mismatchTables.set(container, doc);
    const table = el("table", "mismatches");
    const head = el("tr");
    ["Track", "Written", "Read back"].forEach((h) => head.appendChild(el("th", null, h)));
    table.appendChild(head);
    const reveal = $("reveal-pan").checked;
    for (const m of doc.mismatches || []) {
      const row = el("tr");
      row.appendChild(el("td", null, String(m.track)));
      const expected = reveal ? m.expected : (m.expected_masked ?? m.expected);
      const read = reveal ? m.read : (m.read_masked ?? m.read);
      for (const [a, b] of [[expected, read], [read, expected]]) {
        const td = el("td", "diff-text");
        for (let i = 0; i < Math.max(a.length, 1); i++) {
          const ch = a[i] === undefined ? "" : a[i];
          td.appendChild(el("span", ch !== b[i] ? "diff" : null, ch));
        }
        if (a.length === 0) td.appendChild(el("span", "blank", "(blank)"));
        row.appendChild(td);
      }
      table.appendChild(row);
    }
    container.appendChild(table);
  }

  function showWriteResult(container, doc, done) {
    container.textContent = "";
    if (doc.ok) {
      container.appendChild(el("p", "done", doc.verified ? `${done} and verified.` : `${done}.`));
      announce(container.textContent);
    } else if (doc.error && doc.error.kind === "verify") {
      showMismatches(container, doc);
    }
  }

  $("write").addEventListener("click", async () => {
    const tracks = [1, 2, 3].map((n) => $("write-t" + n).value);
    const verify = $("write-verify").checked;
    const doc = await cardAction("write", { tracks, verify }, verify ? "Swipe a card… (then once more to verify)" : "Swipe a card…");
    if (doc) showWriteResult($("write-result"), doc, "Written");
  });

  // ------------------------------------------------------ erase, settings --

  $("erase").addEventListener("click", async () => {
    const tracks = [1, 2, 3].filter((n) => $("erase-t" + n).checked);
    if (tracks.length === 0) {
      showMessage({ ok: false, error: { kind: "usage", message: "choose at least one track to erase" } });
      return;
    }
    const doc = await cardAction("erase", { tracks, verify: $("erase-verify").checked });
    if (doc) showWriteResult($("erase-result"), doc, `Erased track${tracks.length > 1 ? "s" : ""} ${tracks.join(", ")}`);
  });

  for (const id of ["set-bpc1", "set-bpc2", "set-bpc3"]) {
    for (const v of [5, 6, 7, 8]) {
      const o = el("option", null, `${v} bits`);
      o.value = String(v);
      $(id).appendChild(o);
    }
  }
  $("set-bpc1").value = "7";
  $("set-bpc2").value = "5";
  $("set-bpc3").value = "5";

  // Each button sends what `tolvex set SETTING VALUES...` takes.
  const SETTINGS = {
    coercivity: () => [$("set-coercivity").value === "high" ? "hico" : "loco", []],
    bpi: () => ["bpi", [Number($("set-bpi").value)]],
    bpc: () => ["bpc", [1, 2, 3].map((n) => Number($("set-bpc" + n).value))],
    "leading-zero": () => ["leading-zero", [Number($("set-lz13").value), Number($("set-lz2").value)]],
  };
  const SETTING_WORDS = {
    hico: () => "Coercivity set to high.",
    loco: () => "Coercivity set to low.",
    bpi: (v) => `Track 2 density set to ${v[0]} bits per inch.`,
    bpc: (v) => `Bits per character set to ${v.join(", ")} (tracks 1, 2, 3).`,
    "leading-zero": (v) => `Leading zeros set to ${v[0]} (tracks 1 and 3) and ${v[1]} (track 2).`,
  };
  for (const b of document.querySelectorAll("button[data-set]")) {
    b.addEventListener("click", async () => {
      const [setting, values] = SETTINGS[b.dataset.set]();
      const doc = await cardAction("set", { setting, values }, "Setting…");
      $("set-result").textContent = doc && doc.ok ? SETTING_WORDS[doc.setting](doc.values) : "";
      if (doc && doc.ok) {
        announce($("set-result").textContent);
        refreshInfo();
      }
    });
  }

  // ---------------------------------------------------- back up, restore --

  function download(image, name) {
    const blob = new Blob([JSON.stringify(image, null, 2) + "\n"], { type: "application/json" });
    const a = el("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  function imageSummary(image) {
    const tracks = image.tracks || [];
    return [0, 1, 2].map((i) => {
      const t = tracks[i] || {};
      return `track ${i + 1}: ${t.text || t.raw ? (t.text ? `${t.text.length} characters` : "raw bits only") : "blank"}`;
    }).join(", ");
  }

  $("backup").addEventListener("click", async () => {
    const doc = await cardAction("dump", {}, "Swipe a card… (twice: text, then raw bits)");
    $("backup-result").textContent = "";
    if (!doc || !doc.ok) return;
    const stamp = new Date().toISOString().replace(/[:T]/g, "-").slice(0, 19);
    const name = `card-${stamp}.json`;
    download(doc.image, name);
    $("backup-result").appendChild(el("p", "done", `Card image ${name} downloaded (${imageSummary(doc.image)}).`));
    announce($("backup-result").textContent);
  });

  // The file goes to the server as it is, so that a refusal names its line.
  $("restore").addEventListener("click", async () => {
    const file = $("restore-file").files[0];
    $("restore-result").textContent = "";
    if (!file) {
      showMessage({ ok: false, error: { kind: "usage", message: "choose a card image file first" } });
      return;
    }
    const text = await file.text();
    const doc = await cardAction("restore", { file: file.name, text, verify: $("restore-verify").checked });
    if (doc) showWriteResult($("restore-result"), doc, `Card image ${file.name} written`);
  });

  // --------------------------------------------------------------- clone --

  let master = null;
  $("clone-master").addEventListener("click", async () => {
    const doc = await cardAction("dump", {}, "Swipe the master card… (twice: text, then raw bits)");
    $("clone-result").textContent = "";
    master = doc && doc.ok ? doc.image : null;
    $("clone-start").disabled = master === null;
    $("clone-count").textContent = "0";
    if (master) {
      $("clone-result").appendChild(el("p", "done", `Master read (${imageSummary(master)}).`));
      announce($("clone-result").textContent);
    }
  });

  $("clone-start").addEventListener("click", async () => {
    if (!master) return;
    let count = Number($("clone-count").textContent);
    for (;;) {
      const doc = await cardAction("restore", { file: "master card", text: JSON.stringify(master), verify: true }, `Swipe a blank card for copy ${count + 1}…`);
      if (!doc || !doc.ok) {
        $("clone-result").textContent = "";
        if (doc && doc.error && doc.error.kind === "verify") showMismatches($("clone-result"), doc);
        break;
      }
      count += 1;
      $("clone-count").textContent = String(count);
      announce(`Copy ${count} written and verified.`);
    }
  });

  // -------------------------------------------------------------- start --

  (async () => {
    if (!token) {
      showMessage({ ok: false, error: { kind: "refused", message: "this tab has no token: open the address that tolvex serve printed" } });
      return;
    }
    await refreshInfo();
    await refreshList();
  })();
})();
