// The readers present, live (POST /api/devices, a long poll with the token
// like every action): the list on the Device screen follows arrivals and
// departures without a reload, each is said through the live region, and
// a swipe wait whose reader left says so.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const TOKEN_KEY = "tolvex-token";
  let seq = 0;

  function label(d) {
    let s = d.name;
    if (d.description) s += " — " + d.description;
    if (d.serial_number) s += " (serial " + d.serial_number + ")";
    return s;
  }

  function show(devices) {
    const list = $("readers-present");
    list.replaceChildren(...devices.map((d) => {
      const li = document.createElement("li");
      li.textContent = label(d);
      li.dataset.name = d.name;
      return li;
    }));
    if (devices.length === 0) {
      const li = document.createElement("li");
      li.textContent = "No reader or serial port present";
      list.append(li);
    }
  }

  function say(text) {
    const region = $("announce");
    region.textContent = "";
    setTimeout(() => { region.textContent = text; }, 50);
  }

  // The port the page's link is on, as the device line shows it.
  function openPort() {
    return ($("info-port").textContent || "").trim();
  }

  function note(e) {
    const d = e.device;
    say((e.event === "arrived" ? "Arrived: " : "Left: ") + label(d));
    const waiting = document.body.classList.contains("busy");
    if (e.event === "left" && waiting && d.name && d.name === openPort()) {
      $("swipe-text").textContent = "The reader " + d.name + " left while this waited: plug it in again, then Reconnect";
      say($("swipe-text").textContent);
    }
  }

  async function poll() {
    // Without the token every request is refused: the page says so itself.
    if (!sessionStorage.getItem(TOKEN_KEY)) return;
    for (;;) {
      let doc;
      try {
        const res = await fetch("/api/devices", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Tolvex-Token": sessionStorage.getItem(TOKEN_KEY) || "" },
          body: JSON.stringify({ after: seq }),
          cache: "no-store",
        });
        if (res.status === 403) return; // a token the server does not take: a reload is needed
        doc = await res.json();
      } catch (e) {
        doc = null;
      }
      if (!doc || !doc.ok) {
        await new Promise((r) => setTimeout(r, 2000)); // the server is away: try again later
        continue;
      }
      for (const e of doc.events) note(e);
      show(doc.devices);
      seq = doc.seq;
      if (!doc.watching) await new Promise((r) => setTimeout(r, 5000));
    }
  }

  document.addEventListener("DOMContentLoaded", poll);
})();
