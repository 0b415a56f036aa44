// The bike as the cloud sees it, pushed by the bench as server-sent events
// ("state"), drawn with plain DOM and SVG; commands go back as JSON posts.
"use strict";

const $ = (id) => document.getElementById(id);
const SVGNS = "http://www.w3.org/2000/svg";
const M_PER_DEG = 111320;      // metres per degree of latitude (and of longitude at the equator)
const TRACK_KEEP = 5000;       // as many positions as the bench keeps
const TIMELINE_WINDOW = 900;   // seconds shown on the event strip

let track = [];                // positions in arrival order: {source, latitude, longitude, time} or cell
let latest = null;             // the last state
const pending = new Map();     // req_id -> {text, sent} of requests sent from this page
const refused = [];            // {text, error, time} of requests the bench refused

function el(tag, attrs, text) {
  const e = tag.startsWith("svg:") ? document.createElementNS(SVGNS, tag.slice(4))
                                   : document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function ago(s) {
  if (s === null || s === undefined) return "-";
  s = Math.max(0, s);
  if (s < 60) return Math.floor(s) + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + Math.floor(s % 60) + " s";
  return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
}

function clock(wall) {
  const d = new Date(wall * 1000);
  return d.toTimeString().slice(0, 8);
}

function hex2(n) { return n.toString(16).toUpperCase().padStart(2, "0"); }

// A fixed-width identity field: its text when printable, "unknown" when all 0xFF, else hex.
function hexText(h) {
  if (!h) return "-";
  if (/^(FF)+$/.test(h)) return "unknown";
  const bytes = h.match(/../g).map((x) => parseInt(x, 16));
  let end = bytes.length;
  while (end > 0 && (bytes[end - 1] === 0 || bytes[end - 1] === 0xFF)) end--;
  const body = bytes.slice(0, end);
  if (body.length && body.every((b) => b >= 0x20 && b < 0x7F))
    return String.fromCharCode(...body).trim();
  return h.match(/../g).join(" ");
}

function known(v, unit) { return v === null || v === undefined ? "-" : v + (unit || ""); }

// ---- map ---------------------------------------------------------------------------

function niceStep(m) {
  const p = Math.pow(10, Math.floor(Math.log10(m)));
  for (const f of [1, 2, 5, 10]) if (f * p >= m) return f * p;
  return 10 * p;
}

function metres(m) { return m >= 1000 ? (m / 1000) + " km" : m + " m"; }

function distance(a, b) {
  const k = Math.cos((a.latitude + b.latitude) / 2 * Math.PI / 180);
  const dx = (b.longitude - a.longitude) * M_PER_DEG * k;
  const dy = (b.latitude - a.latitude) * M_PER_DEG;
  return Math.hypot(dx, dy);
}

function drawMap(st) {
  const svg = $("map");
  const W = 640, H = 420, PAD = 40;
  svg.replaceChildren();
  // the track breaks where a report came from the cell
  const segments = [[]];
  for (const p of track) {
    if (p.source === "gnss") segments[segments.length - 1].push(p);
    else if (segments[segments.length - 1].length) segments.push([]);
  }
  const fixes = track.filter((p) => p.source === "gnss");
  const cells = track.length - fixes.length;
  svg.setAttribute("data-points", track.length);
  svg.setAttribute("data-fixes", fixes.length);
  let lat0 = 0, lon0 = 0, scale = 1, kx = M_PER_DEG;
  if (fixes.length) {
    const lats = fixes.map((p) => p.latitude), lons = fixes.map((p) => p.longitude);
    const minLat = Math.min(...lats), maxLat = Math.max(...lats);
    const minLon = Math.min(...lons), maxLon = Math.max(...lons);
    lat0 = (minLat + maxLat) / 2;
    lon0 = (minLon + maxLon) / 2;
    kx = M_PER_DEG * Math.cos(lat0 * Math.PI / 180);
    const ex = Math.max((maxLon - minLon) * kx, 100), ey = Math.max((maxLat - minLat) * M_PER_DEG, 100);
    scale = Math.min((W - 2 * PAD) / ex, (H - 2 * PAD) / ey);   // pixels per metre
  } else {
    scale = (W - 2 * PAD) / 500;
  }
  const x = (p) => W / 2 + (p.longitude - lon0) * kx * scale;
  const y = (p) => H / 2 - (p.latitude - lat0) * M_PER_DEG * scale;
  // grid: one line every step metres from the centre, the step a round length of about 80 px
  const step = niceStep(80 / scale);
  const g = el("svg:g", {class: "grid"});
  for (let m = -Math.ceil(W / 2 / scale / step) * step; m * scale <= W / 2; m += step) {
    const gx = W / 2 + m * scale;
    g.append(el("svg:line", {x1: gx, y1: 0, x2: gx, y2: H}));
  }
  for (let m = -Math.ceil(H / 2 / scale / step) * step; m * scale <= H / 2; m += step) {
    const gy = H / 2 + m * scale;
    g.append(el("svg:line", {x1: 0, y1: gy, x2: W, y2: gy}));
  }
  svg.append(g);
  // scale bar and north
  const bar = step * scale;
  svg.append(el("svg:line", {class: "scale", x1: 14, y1: H - 16, x2: 14 + bar, y2: H - 16}));
  svg.append(el("svg:line", {class: "scale", x1: 14, y1: H - 21, x2: 14, y2: H - 11}));
  svg.append(el("svg:line", {class: "scale", x1: 14 + bar, y1: H - 21, x2: 14 + bar, y2: H - 11}));
  svg.append(el("svg:text", {id: "scale-label", class: "label", x: 18 + bar, y: H - 12},
                metres(step) + ", grid squares " + metres(step)));
  svg.append(el("svg:text", {class: "label", x: W - 22, y: 18}, "N"));
  svg.append(el("svg:line", {class: "scale", x1: W - 18, y1: 22, x2: W - 18, y2: 40}));
  let length = 0;
  for (const seg of segments) {
    if (!seg.length) continue;
    for (let i = 1; i < seg.length; i++) length += distance(seg[i - 1], seg[i]);
    svg.append(el("svg:polyline", {class: "track",
      points: seg.map((p) => x(p).toFixed(1) + "," + y(p).toFixed(1)).join(" ")}));
  }
  if (fixes.length) {
    svg.append(el("svg:circle", {class: "start", cx: x(fixes[0]), cy: y(fixes[0]), r: 4}));
  }
  const pos = st.cloud.position;
  const last = fixes[fixes.length - 1];
  if (last) {
    const fresh = pos && pos.source === "gnss";
    const m = el("svg:circle", {id: "marker", class: fresh ? "fix" : "stale", cx: x(last),
      cy: y(last), r: 7, "data-lat": last.latitude, "data-lon": last.longitude,
      "data-source": fresh ? "gnss" : "last-fix"});
    m.append(el("svg:title", {}, (fresh ? "GNSS fix " : "last GNSS fix ") + clock(last.time)));
    svg.append(m);
    if (!fresh) svg.append(el("svg:text", {class: "label", x: x(last) + 10, y: y(last) - 8},
                             "last fix " + clock(last.time)));
  }
  if (pos && pos.source === "cell") {
    // a cell names an area, not a point: say so instead of drawing one
    const box = el("svg:g", {id: "cell"});
    box.append(el("svg:rect", {class: "cellbox", x: 60, y: 14, width: W - 120, height: 46, rx: 6}));
    box.append(el("svg:text", {class: "label", x: 72, y: 32},
      "Cell-located: MCC " + pos.mcc + "  MNC " + pos.mnc + "  LAC " + pos.lac + "  CID " + pos.cell));
    box.append(el("svg:text", {class: "label", x: 72, y: 50},
      "the last report named the serving cell, not a position" +
      (last ? "; the marker is the last GNSS fix" : "")));
    svg.append(box);
  }
  $("track-stats").textContent = fixes.length + " GNSS fixes, track " + Math.round(length) +
    " m" + (cells ? ", " + cells + " cell-located reports" : "");
  $("track-stats").setAttribute("data-length", Math.round(length));
  let text = "no position reported yet";
  if (pos && pos.source === "gnss")
    text = "GNSS " + pos.latitude.toFixed(6) + ", " + pos.longitude.toFixed(6) + ", altitude " +
           pos.altitude + " m";
  else if (pos)
    text = "serving cell MCC " + pos.mcc + ", MNC " + pos.mnc + ", LAC " + pos.lac + ", CID " +
           pos.cell + " (cell-located: no coordinates)";
  $("position").textContent = text;
}

// ---- panels ------------------------------------------------------------------------

function drawHeader(st) {
  const c = st.cloud;
  $("imei").textContent = c.imei ? "IMEI " + c.imei : "(no record yet)";
  const on = $("online");
  on.textContent = c.online ? "online" : "offline";
  on.className = "badge " + (c.online ? "on" : "off");
  on.setAttribute("data-online", c.online ? "1" : "0");
  const r = c.records[0];
  $("last-record").textContent = r ? "last record: " + r.kind + ", " + ago(r.age) + " ago"
                                   : "no record yet";
  $("last-record").setAttribute("data-age", r ? r.age : "");
  $("session").textContent = "session: " + st.session.text;
  $("footer").textContent = "bench device root " + st.root + ", up " + ago(st.uptime);
}

function drawBike(st) {
  const c = st.cloud, b = c.bike;
  $("lock-state").textContent = b ? (b.motor_locked ? "locked" : "unlocked") : "-";
  $("lock-state").setAttribute("data-locked", b ? (b.motor_locked ? "1" : "0") : "");
  $("light-state").textContent = b ? (b.light_on ? "on" : "off") : "-";
  $("power-state").textContent = b ? (b.on ? "on" : "off") : "-";
  $("odometer").textContent = known(c.odometer);
  $("range").textContent = known(c.range);
  $("csq").textContent = c.csq === null ? "-" :
    c.csq === 99 ? "99 (not known)" : c.csq + " (" + (-113 + 2 * c.csq) + " dBm)";
  $("backup").textContent = known(c.backup_voltage, " mV");
  const errs = Object.entries(c.error_codes).map(([k, v]) => k + " 0x" + v.toString(16).toUpperCase().padStart(4, "0"));
  $("errors").textContent = errs.length ? errs.join(", ") : "none reported";
  $("charging").textContent = b ? (b.charging ? "main battery charging (state " + b.charging + ")"
                                               : "main battery not charging") : "";
}

const SLOT_OF = {"0x05": 1, "0x15": 2, "0x25": 3};

function drawBatteries(st) {
  const box = $("batteries");
  const keys = Object.keys(st.cloud.batteries).sort();
  box.replaceChildren();
  if (!keys.length) {
    const iv = st.cloud.interval.battery;
    box.append(el("p", {class: "muted"}, "no battery reported" +
      (iv !== undefined ? " (battery records every " + (iv + 1) + " s)" :
       " yet (the battery report comes at its interval; ask with \u201cbattery details\u201d)")));
    return;
  }
  for (const k of keys) {
    const b = st.cloud.batteries[k];
    const name = k.startsWith("#") ? "battery slot " + k.slice(1)
                                   : "battery " + k + (SLOT_OF[k] ? " (bus battery " + SLOT_OF[k] + ")" : "");
    const card = el("div", {class: "battery", "data-address": k});
    const head = el("div", {}, "");
    head.append(el("strong", {}, name), document.createTextNode("  SoC " + known(b.soc, " %")));
    card.append(head);
    const bar = el("div", {class: "bar"});
    bar.append(el("span", {style: "width:" + Math.max(0, Math.min(100, b.soc || 0)) + "%"}));
    card.append(bar);
    const parts = ["voltage " + known(b.voltage, " mV"), "current " + known(b.current, " mA"),
                   "temperature " + known(b.temperature, " \u00B0C")];
    if (b.capacity !== undefined) parts.push("capacity left " + known(b.capacity, " mAh"));
    if (b.charging !== undefined) parts.push("charging " + known(b.charging));
    parts.push("reported " + ago(st.now - b.time) + " ago");
    card.append(el("div", {class: "muted"}, parts.join(", ")));
    box.append(card);
  }
}

function drawTimeline(st) {
  const items = st.cloud.timeline;
  const list = $("timeline");
  list.replaceChildren();
  if (!items.length) list.append(el("li", {class: "muted"}, "no event reported"));
  for (const e of items.slice().reverse()) {
    list.append(el("li", {class: e.kind, "data-kind": e.kind, "data-code": e.code},
                   clock(e.time) + "  " + e.text));
  }
  const svg = $("timeline-strip");
  const W = 640, H = 64;
  svg.replaceChildren();
  svg.append(el("svg:line", {class: "scale", x1: 0, y1: 40, x2: W, y2: 40}));
  const R = W - 12;   // now, with room for the newest mark
  const x = (t) => R - (st.now - t) / TIMELINE_WINDOW * R;
  const first = Math.ceil((st.now - TIMELINE_WINDOW) / 300) * 300;
  for (let t = first; t <= st.now; t += 300) {
    if (x(t) < 16) continue;   // its label would be cut at the edge
    svg.append(el("svg:line", {class: "grid", x1: x(t), y1: 34, x2: x(t), y2: 46}));
    svg.append(el("svg:text", {class: "label", x: x(t) - 15, y: 60}, clock(t).slice(0, 5)));
  }
  let labelled = -1e9;   // the x of the last label: events close together share one
  for (const e of items) {
    if (st.now - e.time > TIMELINE_WINDOW) continue;
    const px = x(e.time);
    const mark = el("svg:path", {d: "M" + px + " 38 l-6 -12 h12 z",
                                 fill: e.kind === "event" ? "#d8412f" : "#d68a1a"});
    mark.append(el("svg:title", {}, clock(e.time) + " " + e.text));
    svg.append(mark);
    if (e.kind === "event" && px - labelled > 90) {
      labelled = px;
      const near = px > W / 2;   // labels of recent events end at their mark
      svg.append(el("svg:text", {class: "label", x: near ? px + 4 : px - 4, y: 18,
                                 "text-anchor": near ? "end" : "start"}, e.text.split(" (")[0]));
    }
  }
}

function drawStartup(st) {
  const ol = $("milestones");
  ol.replaceChildren();
  for (const m of st.milestones) {
    ol.append(el("li", {class: m.after === null ? "" : "done", "data-done": m.after === null ? "0" : "1"},
                 m.name + (m.after === null ? "  \u2026" : "  +" + m.after.toFixed(1) + " s")));
  }
  const counts = Object.entries(st.cloud.counts).map(([k, n]) => k + " " + n).join(", ");
  $("records").textContent = counts || "none yet";
}

function answerText(c) {
  const a = c.answers || [];
  const f = a[0] || {};
  if (c.kind === "cmd") {
    if (f.cmd === 1001) return "echo " + (f.body || "").replace(/(..)/g, "$1 ").trim();
    if (f.cmd === 1004) return "result " + f.result + (f.result === 1 ?
      " (stored; the module restarts)" : " (nothing stored)");
    if ([1002, 1003, 1005, 1006].includes(f.cmd)) return "result " + f.result + " (stored)";
    return f.result === 1 ? "done (success flag 1)" : "failed (success flag " + f.result + ")";
  }
  if (c.kind === "ota") return "result " + f.result + (f.result === 1 ? " (done)" : " (failed)");
  if (c.kind === "extra_data") {
    return ["ICCID " + f.iccid, "motor controller sw " + hexText(f.mc_software) + " (" +
            hexText(f.mc_model) + ")", "display sw " + hexText(f.display_software),
            "lock controller sw " + hexText(f.gd_software), "BLE sw " + hexText(f.ble_software),
            "order " + (f.order_number || "-"), "backup battery " + (f.backup_model || "-"),
            "module version " + f.module_version].join(", ");
  }
  if (c.kind === "battery") {
    return a.map((b) => "0x" + hex2(b.address) + ": " + hexText(b.manufacturer) + " " +
      hexText(b.model) + ", SN " + hexText(b.sn) + ", health " + b.health + " %, " +
      b.cycle_count + " cycles, SoC " + b.soc + " %").join("; ") +
      (c.responses > a.length ? " (+" + (c.responses - a.length) + " more)" : "");
  }
  return "";
}

function drawCommands(st) {
  const body = $("commands").querySelector("tbody");
  const rows = [];
  const seen = new Set();
  for (const c of st.cloud.commands) {
    seen.add(c.req_id);
    rows.push({req: c.req_id, sent: c.sent, text: c.detail, c});
  }
  for (const [req, p] of pending) if (!seen.has(req)) rows.push({req, sent: p.sent, text: p.text});
  for (const r of refused) rows.push({req: "", sent: r.time, text: r.text, error: r.error});
  rows.sort((a, b) => b.sent - a.sent);
  body.replaceChildren();
  for (const r of rows.slice(0, 12)) {
    let state, rtt = "", answer = "", cls;
    if (r.error) { cls = "refused"; state = "refused"; answer = r.error; }
    else if (!r.c) { cls = "waiting"; state = "sent"; }
    else if (r.c.round_trip === null) { cls = "waiting"; state = "waiting " + ago(st.now - r.sent); }
    else {
      cls = "answered"; state = "answered";
      rtt = r.c.round_trip.toFixed(2) + " s";
      answer = answerText(r.c);
    }
    const tr = el("tr", {class: cls, "data-req": r.req});
    tr.append(el("td", {}, clock(r.sent)), el("td", {class: "request"}, r.text),
              el("td", {class: "state"}, state), el("td", {class: "rtt"}, rtt),
              el("td", {class: "result"}, answer));
    body.append(tr);
  }
}

function prefillIntervals(st) {
  for (const k of ["common", "tidy", "battery"]) {
    const input = $("iv-" + k);
    const v = st.cloud.interval[k];
    if (v !== undefined && input.value === "" && document.activeElement !== input) input.value = v;
  }
}

let firmwareShown = "";

// The files the bench's firmware server offers, over HTTP and HTTPS; the first fills an empty field.
function drawFirmware(st) {
  const key = JSON.stringify(st.firmware);
  if (key === firmwareShown) return;
  firmwareShown = key;
  const sel = $("ota-file");
  sel.replaceChildren(el("option", {value: ""}, st.firmware.length ? "served file..." : "no file served"));
  for (const f of st.firmware) {
    sel.append(el("option", {value: f.url}, f.name + " (http)"));
    if (f.tls_url) sel.append(el("option", {value: f.tls_url}, f.name + " (https)"));
  }
  if (st.firmware.length && !$("ota-url").value) $("ota-url").value = st.firmware[0].url;
}

function render(st) {
  latest = st;
  for (const [name, fn] of [["header", drawHeader], ["map", drawMap], ["bike", drawBike],
                            ["batteries", drawBatteries], ["timeline", drawTimeline],
                            ["start-up", drawStartup], ["commands", drawCommands],
                            ["intervals", prefillIntervals], ["firmware", drawFirmware]]) {
    try { fn(st); } catch (e) { console.error(name, e); }
  }
}

// ---- live state --------------------------------------------------------------------

function connect() {
  const es = new EventSource("/events");
  es.onopen = () => { $("link").textContent = "live"; $("link").className = "badge on"; };
  es.onerror = () => { $("link").textContent = "page not connected (retrying)";
                       $("link").className = "badge off"; };
  es.addEventListener("state", (ev) => {
    const st = JSON.parse(ev.data);
    if (st.track_reset) track = [];
    track.push(...st.track);
    if (track.length > TRACK_KEEP) track = track.slice(-TRACK_KEEP);
    render(st);
  });
}

// ---- commands ----------------------------------------------------------------------

async function send(what, args) {
  const text = [what].concat(what === "switch" && args.length > 3 ? args.slice(0, 3).concat("***")
                                                                  : args).join(" ");
  const status = $("cmd-status");
  try {
    const r = await fetch("/api/command", {method: "POST", headers: {"Content-Type": "application/json"},
                                           body: JSON.stringify({what, args})});
    const answer = await r.json();
    if (!r.ok) {
      refused.push({text, error: answer.error, time: Date.now() / 1000});
      status.textContent = "not sent: " + answer.error;
    } else {
      pending.set(answer.req_id, {text, sent: answer.sent});
      status.textContent = "sent " + text + " on " + answer.topic;
    }
  } catch (e) {
    refused.push({text, error: String(e), time: Date.now() / 1000});
    status.textContent = "not sent: " + e;
  }
  if (refused.length > 5) refused.shift();
  if (latest) drawCommands(latest);
}

function wire() {
  for (const b of document.querySelectorAll("button[data-what]")) {
    b.addEventListener("click", () => send(b.dataset.what, b.dataset.args ? b.dataset.args.split(" ") : []));
  }
  for (const b of document.querySelectorAll("button[data-interval]")) {
    b.addEventListener("click", () => send("interval", [b.dataset.interval, $("iv-" + b.dataset.interval).value]));
  }
  $("btn-switch").addEventListener("click", () => {
    const args = [$("sw-host").value, $("sw-port").value];
    if ($("sw-user").value) args.push($("sw-user").value);
    if ($("sw-user").value && $("sw-pass").value) args.push($("sw-pass").value);
    if (confirm("The module stores " + args[0] + ":" + args[1] + " and restarts. Send?")) send("switch", args);
  });
  $("btn-echo").addEventListener("click", () => send("echo", [$("echo-hex").value.replace(/\s+/g, "")]));
  $("btn-ota").addEventListener("click", () => {
    const target = $("ota-target").value;
    const args = [target, $("ota-url").value];
    if (target === "1") args.push($("ota-mcu").value);
    if (confirm("Start a firmware update of target " + target + " from " + args[1] + "?")) send("ota", args);
  });
  $("ota-file").addEventListener("change", () => {
    if ($("ota-file").value) $("ota-url").value = $("ota-file").value;
  });
  const mcu = () => { $("ota-mcu").disabled = $("ota-target").value !== "1"; };
  $("ota-target").addEventListener("change", mcu);
  mcu();
}

wire();
connect();
