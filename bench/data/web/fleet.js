// The fleet as the cloud and the broker see it, pushed by the bench as server-sent events
// ("fleet"), drawn with plain DOM and SVG; requests go back as JSON posts.
"use strict";

const $ = (id) => document.getElementById(id);
const SVGNS = "http://www.w3.org/2000/svg";
const M_PER_DEG = 111320;     // metres per degree of latitude (and of longitude at the equator)
const SILENT_S = 120;         // a bike with no record for this long counts as silent
const ROWS_SHOWN = 500;       // bikes listed at most (the filter narrows them)

let latest = null;
let chosen = null;            // IMEI of "this bike"
const selection = new Set();  // IMEIs ticked in the table
const refused = [];           // {text, error, time} of requests the bench refused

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

function clock(wall) { return new Date(wall * 1000).toTimeString().slice(0, 8); }

function ms(v) { return v === null || v === undefined ? "-" : Math.round(v * 1000) + " ms"; }

function stateOf(b) {
  if (!b.running) return "ended";
  return b.online ? "online" : "offline";
}

// ---- filter --------------------------------------------------------------------------

function shownBikes(st) {
  const text = $("filter").value.trim().toLowerCase();
  const want = $("state-filter").value;
  return st.bikes.filter((b) => {
    if (text && !(b.imei.includes(text) || b.iccid.toLowerCase().includes(text) ||
                  String(b.index) === text)) return false;
    if (want === "online" && !b.online) return false;
    if (want === "offline" && b.online) return false;
    if (want === "silent" && b.last_age !== null && b.last_age < SILENT_S) return false;
    return true;
  });
}

// ---- map -----------------------------------------------------------------------------

function niceStep(m) {
  const p = Math.pow(10, Math.floor(Math.log10(m)));
  for (const f of [1, 2, 5, 10]) if (f * p >= m) return f * p;
  return 10 * p;
}

function drawMap(st) {
  const svg = $("map");
  svg.replaceChildren();
  const W = 640, H = 420, PAD = 24;
  const fixes = st.bikes.filter((b) => b.position && b.position.source === "gnss");
  const cells = st.bikes.filter((b) => b.position && b.position.source === "cell").length;
  svg.dataset.points = fixes.length;
  const note = [];
  if (!fixes.length) {
    svg.append(el("svg:text", {x: 20, y: 40, class: "label"}, "no position reported yet"));
  } else {
    const lats = fixes.map((b) => b.position.latitude);
    const lons = fixes.map((b) => b.position.longitude);
    const lat0 = (Math.min(...lats) + Math.max(...lats)) / 2;
    const kx = M_PER_DEG * Math.cos(lat0 * Math.PI / 180), ky = M_PER_DEG;
    const spanX = Math.max(200, (Math.max(...lons) - Math.min(...lons)) * kx);
    const spanY = Math.max(200, (Math.max(...lats) - Math.min(...lats)) * ky);
    const scale = Math.min((W - 2 * PAD) / spanX, (H - 2 * PAD) / spanY);   // pixels per metre
    const cx = (Math.min(...lons) + Math.max(...lons)) / 2;
    const x = (lon) => W / 2 + (lon - cx) * kx * scale;
    const y = (lat) => H / 2 - (lat - lat0) * ky * scale;
    const step = niceStep(100 / scale);
    for (let gx = W / 2 % (step * scale); gx < W; gx += step * scale)
      svg.append(el("svg:line", {x1: gx, y1: 0, x2: gx, y2: H, class: "grid"}));
    for (let gy = H / 2 % (step * scale); gy < H; gy += step * scale)
      svg.append(el("svg:line", {x1: 0, y1: gy, x2: W, y2: gy, class: "grid"}));
    const bar = step * scale;
    svg.append(el("svg:line", {x1: 12, y1: H - 12, x2: 12 + bar, y2: H - 12, class: "scale"}));
    svg.append(el("svg:text", {x: 12, y: H - 16, class: "label"},
                  step >= 1000 ? step / 1000 + " km" : step + " m"));
    for (const b of fixes) {
      const c = el("svg:circle", {cx: x(b.position.longitude).toFixed(1),
                                  cy: y(b.position.latitude).toFixed(1), r: 5,
                                  class: (b.online ? "bike-on" : "bike-off") +
                                         (b.imei === chosen ? " bike-chosen" : ""),
                                  "data-imei": b.imei});
      c.append(el("svg:title", {}, "#" + b.index + " " + b.imei + " " + stateOf(b)));
      c.addEventListener("click", () => choose(b.imei));
      svg.append(c);
    }
    note.push(fixes.length + " bikes by satellite fix");
  }
  if (cells) note.push(cells + " located only by their serving cell (not drawn)");
  $("map-note").textContent = note.join("; ") || "no position reported yet";
}

// ---- broker side ---------------------------------------------------------------------

function drawStorm(st) {
  const svg = $("storm");
  svg.replaceChildren();
  const W = 400, H = 220, L = 34, R = 34, T = 10, B = 22;
  const h = st.history, n = h.connects_per_s.length;
  const maxC = Math.max(1, ...h.connects_per_s);
  const x = (i) => L + (W - L - R) * i / n;
  const yc = (v) => H - B - (H - T - B) * v / maxC;
  const yo = (v) => H - B - (H - T - B) * v / Math.max(1, st.total);
  svg.append(el("svg:line", {x1: L, y1: H - B, x2: W - R, y2: H - B, class: "scale"}));
  h.connects_per_s.forEach((v, i) => {
    if (v) svg.append(el("svg:rect", {x: x(i).toFixed(1), y: yc(v).toFixed(1),
                                      width: Math.max(1, (W - L - R) / n).toFixed(2),
                                      height: (H - B - yc(v)).toFixed(1), class: "connect-bar"}));
  });
  const pts = h.online.filter((p) => p[0] >= h.start)
    .map((p) => x((p[0] - h.start)).toFixed(1) + "," + yo(p[1]).toFixed(1));
  if (pts.length) svg.append(el("svg:polyline", {points: pts.join(" "), class: "online-line"}));
  svg.append(el("svg:text", {x: 2, y: T + 8, class: "label"}, String(maxC) + "/s"));
  svg.append(el("svg:text", {x: W - R + 2, y: T + 8, class: "label"}, String(st.total)));
  svg.append(el("svg:text", {x: L, y: H - 6, class: "label"}, "-10 min"));
  svg.append(el("svg:text", {x: W - R - 20, y: H - 6, class: "label"}, "now"));
  const ev = $("events");
  ev.replaceChildren();
  for (const e of st.events.slice().reverse())
    ev.append(el("li", {}, clock(e.time) + "  " + e.text));
}

// ---- bikes ---------------------------------------------------------------------------

function choose(imei) {
  chosen = imei;
  $("to-one").checked = true;
  if (latest) render(latest);
}

function drawBikes(st) {
  const body = $("bikes").querySelector("tbody");
  const shown = shownBikes(st);
  body.replaceChildren();
  for (const b of shown.slice(0, ROWS_SHOWN)) {
    const tr = el("tr", {class: (b.online ? "online" : "offline") + (b.imei === chosen ? " chosen" : ""),
                         "data-imei": b.imei});
    const box = el("input", {type: "checkbox"});
    box.checked = selection.has(b.imei);
    box.addEventListener("change", () => {
      if (box.checked) selection.add(b.imei); else selection.delete(b.imei);
      $("sel-count").textContent = selection.size;
    });
    const pick = el("button", {}, "this bike");
    pick.addEventListener("click", () => choose(b.imei));
    const pos = !b.position ? "-" : b.position.source === "cell" ? "cell " + b.position.cell_id
      : b.position.latitude.toFixed(5) + ", " + b.position.longitude.toFixed(5);
    const bat = b.battery && b.battery.soc !== null && b.battery.soc !== undefined
      ? b.battery.soc + " %" : "-";
    const c0 = el("td"); c0.append(box, pick);
    tr.append(c0, el("td", {}, String(b.index)), el("td", {class: "imei"}, b.imei),
              el("td", {class: "state"}, stateOf(b)), el("td", {}, b.last || "-"),
              el("td", {class: "age"}, ago(b.last_age)), el("td", {}, pos),
              el("td", {class: "battery"}, bat));
    body.append(tr);
  }
  $("shown").textContent = shown.length + " of " + st.bikes.length + " shown" +
    (shown.length > ROWS_SHOWN ? " (first " + ROWS_SHOWN + " listed)" : "");
}

// ---- requests ------------------------------------------------------------------------

function histogram(rt) {
  const svg = el("svg:svg", {class: "hist", viewBox: "0 0 160 28"});
  if (!rt.length) return svg;
  const lo = rt[0], hi = rt[rt.length - 1], bins = 20;
  const w = Math.max(1e-3, hi - lo) / bins;
  const counts = new Array(bins).fill(0);
  for (const v of rt) counts[Math.min(bins - 1, Math.floor((v - lo) / w))]++;
  const top = Math.max(...counts);
  counts.forEach((c, i) => {
    if (c) svg.append(el("svg:rect", {x: i * 8, y: 28 - 26 * c / top, width: 7, height: 26 * c / top}));
  });
  svg.append(el("svg:title", {}, ms(lo) + " to " + ms(hi)));
  return svg;
}

function drawCommands(st) {
  const body = $("commands").querySelector("tbody");
  body.replaceChildren();
  for (const c of st.commands.slice().reverse()) {
    const pct = c.targets ? Math.round(100 * c.answered / c.targets) : 0;
    const tr = el("tr", {class: c.answered >= c.targets ? "answered" : "waiting",
                         "data-number": c.number});
    const h = el("td"); h.append(histogram(c.round_trips));
    tr.append(el("td", {}, String(c.number)), el("td", {}, clock(c.sent_at)),
              el("td", {class: "request"}, c.label),
              el("td", {class: "state"}, c.answered + " of " + c.targets + " (" + pct + " %)"),
              el("td", {}, ms(c.p50)), el("td", {}, ms(c.p90)), el("td", {}, ms(c.p99)),
              el("td", {}, ms(c.max)), h);
    body.append(tr);
  }
  for (const r of refused.slice().reverse()) {
    const tr = el("tr", {class: "refused"});
    tr.append(el("td", {}, ""), el("td", {}, clock(r.time)), el("td", {class: "request"}, r.text),
              el("td", {class: "state"}, "refused: " + r.error));
    body.append(tr);
  }
}

function drawHeader(st) {
  $("fleet-size").textContent = st.total + " bikes";
  const on = $("online");
  on.textContent = st.online + " of " + st.total + " online";
  on.className = "badge " + (st.online === st.total ? "on" : "off");
  on.dataset.online = st.online;
  on.dataset.total = st.total;
  $("broker").textContent = "broker " + st.broker;
  const reporting = st.bikes.filter((b) => b.last_age !== null && b.last_age < SILENT_S).length;
  $("reporting").textContent = reporting + " reported in the last 2 min";
  $("all-count").textContent = st.total;
  $("sel-count").textContent = selection.size;
  $("one-bike").textContent = chosen ? chosen : "none chosen";
  $("footer").textContent = "updated " + clock(st.now);
}

function render(st) {
  latest = st;
  for (const [name, fn] of [["header", drawHeader], ["map", drawMap], ["storm", drawStorm],
                            ["bikes", drawBikes], ["commands", drawCommands]]) {
    try { fn(st); } catch (e) { console.error(name, e); }
  }
}

function connect() {
  const es = new EventSource("/events");
  es.onopen = () => { $("link").textContent = "live"; $("link").className = "badge on"; };
  es.onerror = () => { $("link").textContent = "page not connected (retrying)";
                       $("link").className = "badge off"; };
  es.addEventListener("fleet", (ev) => render(JSON.parse(ev.data)));
}

function targets() {
  const to = document.querySelector("input[name=target]:checked").value;
  if (to === "all") return "all";
  if (to === "one") return chosen ? [chosen] : [];
  return Array.from(selection);
}

async function send(what, args) {
  const text = [what].concat(args).join(" ");
  const bikes = targets();
  const status = $("cmd-status");
  try {
    const r = await fetch("/api/fleet/command", {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify({what, args, bikes})});
    const answer = await r.json();
    if (!r.ok) {
      refused.push({text, error: answer.error, time: Date.now() / 1000});
      status.textContent = "not sent: " + answer.error;
    } else {
      status.textContent = "sent " + answer.label + " to " + answer.targets + " bike" +
        (answer.targets === 1 ? "" : "s");
    }
  } catch (e) {
    refused.push({text, error: String(e), time: Date.now() / 1000});
    status.textContent = "not sent: " + e;
  }
  if (refused.length > 5) refused.shift();
  if (latest) drawCommands(latest);
}

function wire() {
  for (const b of document.querySelectorAll("button[data-what]"))
    b.addEventListener("click", () => send(b.dataset.what, b.dataset.args ? b.dataset.args.split(" ") : []));
  $("btn-echo").addEventListener("click", () => send("echo", [$("echo-hex").value.replace(/\s+/g, "")]));
  $("btn-iv-tidy").addEventListener("click", () => send("interval", ["tidy", $("iv-tidy").value]));
  for (const id of ["filter", "state-filter"])
    $(id).addEventListener("input", () => { if (latest) drawBikes(latest); });
  $("btn-select-shown").addEventListener("click", () => {
    if (!latest) return;
    for (const b of shownBikes(latest)) selection.add(b.imei);
    $("to-selection").checked = true;
    render(latest);
  });
  $("btn-select-none").addEventListener("click", () => {
    selection.clear();
    if (latest) render(latest);
  });
}

wire();
connect();
