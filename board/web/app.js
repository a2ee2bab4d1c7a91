"use strict";
// The line's page: live tiles from /events, figures from /api/*. Every text
// that comes from a unit or the store is set as text, never as markup.

const SVG = "http://www.w3.org/2000/svg";

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);  // strings become text nodes
  return node;
}

function svg(tag, attrs, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

function clear(node) { node.replaceChildren(); return node; }

function fixed(value, digits) { return value === null || value === undefined ? "–" : Number(value).toFixed(digits); }
function percent(share) { return share === null || share === undefined ? "–" : (share * 100).toFixed(1) + " %"; }
function text(value) { return value === null || value === undefined || value === "" ? "–" : String(value); }

// A text from a unit or a bench: its invisible and direction-control
// characters made visible, so that a U+202E cannot turn what follows
// around, and the whole isolated from its neighbours (<bdi>). A long one is
// cut with an ellipsis and shown whole on hover and keyboard focus.
const INVISIBLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu;
const LONG_TEXT = 32;
function visible(value) {
  return String(value).replace(INVISIBLE, (c) => "⟨U+" + c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0") + "⟩");
}
function foreign(value, cls, focusable = true) {
  const shown = visible(value);
  const node = el("bdi", { class: "ext" + (cls ? " " + cls : ""), text: shown });
  if (shown.length > LONG_TEXT) {
    node.classList.add("long");
    node.setAttribute("title", shown);
    if (focusable) node.setAttribute("tabindex", "0");  // not inside a control: it is focused itself
  }
  return node;
}
function foreignCell(value, cls) { return el("td", { class: cls || "" }, foreign(value)); }

async function getJson(url) {
  const answer = await fetch(url, { headers: { Accept: "application/json" } });
  const body = await answer.json();
  if (!answer.ok) throw new Error(body.error || answer.statusText);
  return body;
}

function table(node, headings, rows) {
  clear(node);
  const head = el("tr");
  for (const h of headings) head.append(el("th", { class: h.num ? "num" : "", text: h.text }));
  node.append(el("thead", {}, head));
  const body = el("tbody");
  for (const row of rows) body.append(row);
  node.append(body);
}

function cell(value, cls) { return el("td", { class: cls || "", text: value }); }

// ---- Line now ------------------------------------------------------------

// Which column a missed limit belongs to ("min-rssi" -> rssi).
const COLUMNS = ["freq", "rssi", "snr", "multipath", "valid", "pilot", "stereo"];
function columnOf(limit) {
  const name = String(limit).toLowerCase();
  if (name.includes("mp") || name.includes("multipath")) return "multipath";
  return COLUMNS.find((c) => name.includes(c)) || null;
}

const STANDING_CLASS = new Map([["pass", "pass"], ["fail", "fail"], ["silent", "silent"], ["protocol fault", "other"], ["unasked reports", "other"]]);

function verdictOf(unit) {
  if (unit.outcome) {
    const word = unit.outcome.replace(/_/g, " ");
    const cls = unit.outcome === "PASS" ? "pass" : unit.outcome === "FAIL" ? "fail" : unit.outcome === "SILENT" ? "silent" : "other";
    return { word, cls };
  }
  // The run reads ABANDONED in the store: its watch is gone.
  if (unit.abandoned) return { word: "ABANDONED", cls: "silent" };
  if (unit.silent) return { word: "SILENT", cls: "silent" };
  // While the run goes on: the verdict it would get were it to end now, as
  // the watch says it stands; PASS only where that verdict is PASS.
  const cls = STANDING_CLASS.get(unit.standing);
  if (cls) return { word: unit.standing.toUpperCase(), cls };
  return { word: "MEASURING", cls: "running" };
}

function channelRow(channel) {
  const missed = new Set((channel.missed || []).map(columnOf));
  const judged = (column, value) => {
    const bad = missed.has(column);
    return el("td", { class: bad ? "num bad" : "num" }, foreign(value), bad ? " ✗" : "");
  };
  const freq = channel.freqKhz === null ? "–" : (channel.freqKhz / 1000).toFixed(2);
  return el("tr", {},
    cell(String(channel.channel), "num"),
    judged("freq", freq),
    judged("rssi", fixed(channel.rssiMean, 1)),
    judged("snr", fixed(channel.snrMean, 1)),
    judged("multipath", text(channel.multipath)),
    judged("valid", text(channel.valid)),
    judged("pilot", text(channel.pilot)),
    judged("stereo", text(channel.stereo)));
}

function whereOf(unit) {
  return el("div", { class: "where" }, foreign(unit.station, "station", false), " · ", foreign(unit.address, "address", false));
}

// The first value that missed its limit, as the compact tile shows it, and how many more did.
function firstMiss(unit) {
  const misses = [];
  for (const channel of unit.channels || []) {
    for (const limit of channel.missed || []) {
      const column = columnOf(limit);
      const value = { freq: channel.freqKhz === null ? "–" : (channel.freqKhz / 1000).toFixed(2), rssi: fixed(channel.rssiMean, 1),
        snr: fixed(channel.snrMean, 1), multipath: channel.multipath, valid: channel.valid, pilot: channel.pilot, stereo: channel.stereo }[column];
      const label = column === null ? String(limit) : column === "multipath" ? "MP" : column.toUpperCase();
      misses.push(`ch${channel.channel} ${label} ${value === undefined ? "" : value}`.trim());
    }
  }
  return misses.length ? { first: misses[0], more: misses.length - 1 } : null;
}

// What a wall screen read from 3 m shows of a unit: verdict, serial, where, first miss.
function glance(unit, verdict) {
  const miss = unit.unreadable === undefined ? firstMiss(unit) : null;
  return el("div", { class: "glance" },
    el("div", { class: "glance-verdict verdict " + verdict.cls, text: verdict.word }),
    el("div", { class: "glance-serial" }, unit.unreadable !== undefined ? "(unreadable)" : unit.unitId === null ? "(no answer yet)" : foreign(unit.unitId, "", false)),
    el("div", { class: "glance-where" }, foreign(unit.station, "station", false), "\u00a0·\u00a0", foreign(unit.address, "address", false)),
    miss ? el("div", { class: "glance-miss" }, foreign(miss.first, "", false), miss.more ? el("span", { class: "more", text: " +" + miss.more + " more" }) : "") : "");
}

// Any bench may write live rows: one the board could not read says so, alone.
function unreadableTile(unit) {
  const node = el("article", { class: "tile unreadable", "data-address": unit.address, "data-station": unit.station });
  node.append(glance(unit, { word: "UNREADABLE", cls: "unreadable" }));
  node.append(el("div", { class: "tile-head" },
    el("div", { class: "who" }, whereOf(unit), el("div", { class: "serial", text: "(unreadable live row)" })),
    el("span", { class: "verdict unreadable", text: "UNREADABLE" })));
  node.append(el("div", { class: "state why" }, "the board cannot read this unit's live row: ", foreign(unit.unreadable, "", false)));
  node.append(el("div", { class: "asof" }));
  return node;
}

function tile(unit) {
  if (unit.unreadable !== undefined) return unreadableTile(unit);
  const verdict = verdictOf(unit);
  const node = el("article", { class: "tile " + verdict.cls, "data-address": unit.address, "data-station": unit.station });
  node.append(glance(unit, verdict));
  const who = el("div", { class: "who" },
    whereOf(unit),
    unit.unitId === null ? el("div", { class: "serial", text: "(no answer yet)" }) : el("div", { class: "serial" }, foreign(unit.unitId, "", false)),
    el("div", { class: "firmware" }, unit.firmware === null ? "" : foreign(unit.firmware, "", false)),
    el("div", { class: "operator" }, ...(unit.operator ? ["operator ", foreign(unit.operator, "", false)] : [])));
  node.append(el("div", { class: "tile-head" }, who, el("span", { class: "verdict " + verdict.cls, text: verdict.word })));
  let state = unit.state;
  if (!unit.outcome && unit.silent) state += " · no report for longer than " + unit.timeoutMs / 1000 + " s";
  const stateLine = el("div", { class: "state", text: state });
  if (unit.outcome && unit.ended) {
    stateLine.append(" · ended ", el("span", { class: "age", "data-ended": unit.ended, text: ageOf(unit.ended) }), " s ago");
  }
  node.append(stateLine);
  const progress = el("progress", { max: String(Math.max(unit.window, 1)), value: String(unit.fill), "aria-label": "window fill" });
  node.append(el("div", { class: "fill" }, el("span", { text: "window" }), progress, el("span", { text: unit.fill + " / " + unit.window })));
  const channels = el("table", { class: "channels" });
  table(channels, [
    { text: "CH", num: true }, { text: "FREQ MHz", num: true }, { text: "RSSI", num: true }, { text: "SNR", num: true },
    { text: "MP", num: true }, { text: "VALID", num: true }, { text: "PILOT", num: true }, { text: "STEREO", num: true },
  ], unit.channels.map(channelRow));
  // Focusable, so that a narrow screen's keyboard can scroll the table in it.
  node.append(el("div", { class: "channels-box", tabindex: "0", role: "group", "aria-label": "channels" }, channels));
  node.append(el("div", { class: "asof" }));
  return node;
}

// A tile leads to its unit's history; in the compact view it first opens
// the unit's full tile, which leads on.
function makeActive(node, unit) {
  node.setAttribute("tabindex", "0");
  const serial = unit.unitId === null || unit.unitId === undefined ? null : unit.unitId;
  node.setAttribute("aria-label", visible(unit.station) + " " + visible(unit.address) + ": " +
    (unit.unreadable !== undefined ? "UNREADABLE" : verdictOf(unit).word) + (serial === null ? "" : ", unit " + visible(serial)));
  activate(node, () => {
    if (document.body.classList.contains("compact")) openTile(unit);
    else if (serial !== null) showHistory(serial);
  });
}

function showHistory(serial) {
  closeTile();
  document.getElementById("serial").value = serial;
  findUnit(serial).catch(reportIn("unit-summary"));
  document.getElementById("unit").scrollIntoView();
  document.getElementById("serial").focus({ preventScroll: true });
}

// The full tile of a unit over the compact view, until closed (Escape too).
let opened = null;
function openTile(unit) {
  closeTile();
  const full = tile(unit);
  full.classList.add("opened");
  const serial = unit.unitId === null || unit.unitId === undefined ? null : unit.unitId;
  const close = el("button", { type: "button", class: "close", text: "Close" });
  close.addEventListener("click", closeTile);
  const bar = el("div", { class: "opened-bar" }, close);
  if (serial !== null) {
    const history = el("button", { type: "button", class: "history", text: "History of this unit" });
    history.addEventListener("click", () => showHistory(serial));
    bar.prepend(history);
  }
  const panel = el("div", { id: "opened", role: "dialog", "aria-modal": "true", "aria-label": "unit at " + visible(unit.station) + " " + visible(unit.address) }, bar, full);
  panel.addEventListener("keydown", (e) => { if (e.key === "Escape") closeTile(); });
  opened = { panel, from: document.activeElement };
  document.body.append(panel);
  (bar.querySelector(".history") || close).focus();
}
function closeTile() {
  if (!opened) return;
  opened.panel.remove();
  if (opened.from && opened.from.isConnected) opened.from.focus();
  opened = null;
}

// The units shown, each with its tile. The first event (and any after the
// page fell behind) is the whole state; "change" events bring only the
// units that changed and those gone. Failing, faulty, silent and abandoned
// units come first, then the rest, each by station and address in natural
// order (127.0.10.2 before 127.0.10.10).
const shown = new Map();
let serverOffsetMs = 0;  // the board's clock less this one's, for the "ended … ago" ages
let retireAfterMs = 8 * 3600 * 1000;  // the board's --retire-after, once asked

const STATES = ["pass", "fail", "protocol fault", "unasked reports", "incomplete", "silent", "abandoned", "measuring", "unreadable"];
const FIRST = new Set(["fail", "protocol fault", "unasked reports", "silent", "abandoned", "unreadable"]);

function keyOf(unit) { return unit.station + "\u0000" + unit.address; }
function standingOf(unit) { return unit.unreadable !== undefined ? "unreadable" : verdictOf(unit).word.toLowerCase(); }

function natural(a, b) {
  const x = String(a).split(/(\d+)/), y = String(b).split(/(\d+)/);
  for (let i = 0; i < Math.min(x.length, y.length); ++i) {
    if (x[i] === y[i]) continue;
    if (i % 2 === 1) {
      const d = x[i].replace(/^0+/, "").length - y[i].replace(/^0+/, "").length;
      if (d) return d;
      const n = x[i].replace(/^0+/, "").localeCompare(y[i].replace(/^0+/, ""));
      if (n) return n;
    }
    return x[i] < y[i] ? -1 : 1;
  }
  return x.length - y.length;
}

function inOrder(a, b) {
  return (FIRST.has(standingOf(a)) ? 0 : 1) - (FIRST.has(standingOf(b)) ? 0 : 1) ||
    natural(a.station, b.station) || natural(a.address, b.address);
}

// A unit that ended, or went silent, longer ago than --retire-after.
function retired(unit) {
  if (unit.unreadable !== undefined) return false;
  const since = unit.outcome ? unit.ended : unit.silent ? (unit.lastReport || unit.updated) : null;
  return Boolean(since) && Date.now() + serverOffsetMs - Date.parse(since) > retireAfterMs;
}

function placeTile(key, unit) {
  const node = tile(unit);
  makeActive(node, unit);
  const before = shown.get(key);
  if (before) before.node.replaceWith(node);
  shown.set(key, { unit, node });
}

// Tiles in their order, the retired ones under "finished earlier", the line's counts.
function arrange() {
  const all = [...shown.values()].sort((x, y) => inOrder(x.unit, y.unit));
  const now = all.filter((e) => !retired(e.unit));
  const earlier = all.filter((e) => retired(e.unit));
  for (const [id, entries] of [["tiles", now], ["earlier-tiles", earlier]]) {
    const box = document.getElementById(id);
    const nodes = entries.map((e) => e.node);
    if (nodes.length !== box.children.length || nodes.some((n, i) => box.children[i] !== n)) box.replaceChildren(...nodes);
  }
  document.getElementById("earlier").hidden = earlier.length === 0;
  const counts = new Map();
  for (const e of now) counts.set(standingOf(e.unit), (counts.get(standingOf(e.unit)) || 0) + 1);
  const words = [...counts.keys()].sort((a, b) => (STATES.indexOf(a) + 1 || 99) - (STATES.indexOf(b) + 1 || 99));
  document.getElementById("line-counts").textContent = now.length === 0 ? "" :
    [now.length + " unit" + (now.length === 1 ? "" : "s")].concat(words.map((w) => counts.get(w) + " " + w)).join(" · ");
  document.getElementById("now-empty").hidden = now.length > 0;
  fitLayout();
}

// The compact view, taken by the page when the full tiles do not fit the
// window; the viewer can switch either way, and then the page leaves it so.
const layout = { chosen: null };
function fitLayout() {
  const body = document.body;
  let compact = layout.chosen === "compact";
  if (layout.chosen === null) {
    body.classList.remove("compact");
    const tiles = document.getElementById("tiles");
    compact = tiles.children.length > 0 && tiles.getBoundingClientRect().bottom > window.innerHeight;
  }
  body.classList.toggle("compact", compact);
  const button = document.getElementById("layout");
  button.textContent = compact ? "Full tiles" : "Compact view";
  button.setAttribute("aria-pressed", String(compact));
}

function ageOf(ended) {
  return String(Math.max(0, Math.floor((Date.now() + serverOffsetMs - Date.parse(ended)) / 1000)));
}

function setClock(now) { serverOffsetMs = Date.parse(now) - Date.now(); }

function showLink(now) {
  live.trueAt = now;
  const link = document.getElementById("link");
  link.textContent = "live · " + shown.size + " unit(s) · " + (now || "").replace("T", " ").replace(/\.\d+Z$|Z$/, " UTC");
  link.classList.remove("down");
}

function showWhole(live) {
  setClock(live.now);
  shown.clear();
  for (const unit of live.units) placeTile(keyOf(unit), unit);
  arrange();
  showLink(live.now);
}

function showChange(change) {
  setClock(change.now);
  for (const gone of change.gone) {
    const key = keyOf(gone);
    shown.get(key)?.node.remove();
    shown.delete(key);
  }
  for (const unit of change.units) placeTile(keyOf(unit), unit);
  arrange();
  showLink(change.now);
}

function tickAges() {
  for (const age of document.querySelectorAll(".tiles .age")) age.textContent = ageOf(age.dataset.ended);
}

// Whether the view is live, judged on this page's own monotonic clock
// (never this machine's clock against the board's): no event for 3 s, or a
// health event that is not ok, and every tile and figure says the time it
// was true. The board sends a health event at least every second.
const SILENCE_MS = 3000;
const live = { heardAt: performance.now(), health: null, trueAt: null, busyUntil: null };

function hms(iso) { return iso ? String(iso).slice(11, 19) + " UTC" : "an unknown time"; }

function heard(message) {
  live.heardAt = performance.now();
  live.busyUntil = null;
  if (message.lastEventId) stream.lastId = message.lastEventId;
}

function notLiveText() {
  if (live.busyUntil !== null) {
    return "board busy — retrying in " + Math.max(1, Math.ceil((live.busyUntil - performance.now()) / 1000)) + " s";
  }
  const h = live.health;
  if (h && !h.ok) return `NOT LIVE — ${h.problem} since ${hms(h.since)}: ${h.reason}`;
  const quiet = performance.now() - live.heardAt;
  if (quiet > SILENCE_MS) return `NOT LIVE — no word from the board for ${Math.floor(quiet / 1000)} s`;
  return null;
}

function judgeLive() {
  const why = notLiveText();
  const banner = document.getElementById("banner");
  document.body.classList.toggle("stale", why !== null);
  banner.hidden = why === null;
  if (why === null) return;
  if (banner.textContent !== why) banner.textContent = why;  // an alert is read out again at each change
  const asOf = "as of " + hms(live.health?.asOf || live.trueAt) + " (not live)";
  for (const mark of document.querySelectorAll(".tiles .asof")) if (mark.textContent !== asOf) mark.textContent = asOf;
  const link = document.getElementById("link");
  link.textContent = "not live";
  link.classList.add("down");
}

// One stream at a time. A network error is the browser's to mend (it
// reconnects and sends Last-Event-ID); a stream it gave up on (closed) or
// one the board is too busy to take is made again here, after a wait that
// grows, from the last id seen.
const stream = { source: null, lastId: null, wait: 1000, timer: null };

function retryLater() {
  if (stream.timer !== null) return;
  const wait = stream.wait;
  stream.wait = Math.min(stream.wait * 2, 30000);
  stream.timer = setTimeout(() => { stream.timer = null; listen(); }, wait);
}

function listen() {
  if (stream.source) stream.source.close();
  const url = stream.lastId === null ? "/events" : "/events?lastEventId=" + encodeURIComponent(stream.lastId);
  const events = new EventSource(url);
  stream.source = events;
  const good = (message) => { heard(message); stream.wait = 1000; };
  events.onmessage = (message) => { good(message); showWhole(JSON.parse(message.data)); judgeLive(); };
  events.addEventListener("change", (message) => { good(message); showChange(JSON.parse(message.data)); judgeLive(); });
  events.addEventListener("health", (message) => {
    good(message);
    live.health = JSON.parse(message.data);
    if (live.health.ok) showLink(live.health.asOf);
    judgeLive();
  });
  events.addEventListener("busy", () => {
    events.close();
    live.heardAt = performance.now();
    live.busyUntil = performance.now() + stream.wait;
    retryLater();
    judgeLive();
  });
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED && stream.source === events) retryLater();
    judgeLive();
  };
}

// ---- Charts ---------------------------------------------------------------

function barChart(node, bars, options) {
  const width = 560, height = 200, left = 34, bottom = 30, top = 10;
  const chart = svg("svg", { viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": options.label });
  const max = Math.max(1, ...bars.map((b) => b.value));
  const slot = (width - left - 4) / Math.max(bars.length, 1);
  chart.append(svg("line", { class: "axis", x1: left, y1: height - bottom, x2: width, y2: height - bottom }));
  chart.append(svg("text", { x: 2, y: top + 8 }, String(max)));
  chart.append(svg("text", { x: 2, y: height - bottom }, "0"));
  bars.forEach((bar, i) => {
    const h = (bar.value / max) * (height - bottom - top);
    const x = left + i * slot + slot * 0.1;
    const rect = svg("rect", { class: "bar" + (bar.bad ? " bad" : ""), x, y: height - bottom - h, width: slot * 0.8, height: h });
    rect.append(svg("title", {}, bar.title));
    chart.append(rect);
    if (bar.note) chart.append(svg("text", { x, y: height - bottom - h - 2 }, bar.note));
    if (bars.length <= 31 || i % Math.ceil(bars.length / 24) === 0) chart.append(svg("text", { x, y: height - bottom + 12 }, bar.label));
  });
  clear(node).append(chart);
}

// Values over time with a centre line and the limits.
function controlChart(node, points, lsl, usl, label) {
  const width = 560, height = 220, left = 44, right = 8, top = 10, bottom = 24;
  const chart = svg("svg", { viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": label });
  const values = points.map((p) => p.value);
  const all = values.concat([lsl, usl].filter((v) => v !== null && v !== undefined));
  if (!values.length) { clear(node).append(el("p", { class: "note", text: "no values" })); return; }
  let lo = Math.min(...all), hi = Math.max(...all);
  if (hi === lo) { hi += 1; lo -= 1; }
  const pad = (hi - lo) * 0.08; lo -= pad; hi += pad;
  const y = (v) => top + (hi - v) / (hi - lo) * (height - top - bottom);
  const x = (i) => left + (points.length === 1 ? 0.5 : i / (points.length - 1)) * (width - left - right);
  chart.append(svg("line", { class: "axis", x1: left, y1: top, x2: left, y2: height - bottom }));
  chart.append(svg("text", { x: 2, y: y(hi) + 10 }, hi.toFixed(1)));
  chart.append(svg("text", { x: 2, y: y(lo) }, lo.toFixed(1)));
  for (const [limit, name] of [[lsl, "LSL"], [usl, "USL"]]) {
    if (limit === null || limit === undefined) continue;
    chart.append(svg("line", { class: "limit", x1: left, x2: width - right, y1: y(limit), y2: y(limit) }));
    chart.append(svg("text", { x: width - right - 60, y: y(limit) - 3 }, name + " " + limit));
  }
  const mean = values.reduce((a, b) => a + b, 0) / values.length;
  chart.append(svg("line", { class: "centre", x1: left, x2: width - right, y1: y(mean), y2: y(mean) }));
  chart.append(svg("polyline", { class: "line", points: points.map((p, i) => `${x(i)},${y(p.value)}`).join(" ") }));
  points.forEach((p, i) => {
    const dot = svg("circle", { class: "dot", cx: x(i), cy: y(p.value), r: 2.5 });
    dot.append(svg("title", {}, visible((p.title || "") + " " + p.value)));
    chart.append(dot);
  });
  clear(node).append(chart);
}

function histogram(node, values, lsl, usl, label) {
  if (!values.length) { clear(node).append(el("p", { class: "note", text: "no values" })); return; }
  const lo = Math.min(...values), hi = Math.max(...values);
  const count = Math.min(20, Math.max(5, Math.ceil(Math.sqrt(values.length))));
  const step = (hi - lo) / count || 1;
  const bins = Array.from({ length: count }, () => 0);
  for (const v of values) bins[Math.min(count - 1, Math.floor((v - lo) / step))] += 1;
  barChart(node, bins.map((n, i) => {
    const from = lo + i * step;
    const outside = (lsl !== null && lsl !== undefined && from + step <= lsl) || (usl !== null && usl !== undefined && from >= usl);
    return { value: n, label: from.toFixed(1), title: `${from.toFixed(2)} to ${(from + step).toFixed(2)}: ${n}`, bad: outside };
  }), { label });
}

// ---- Yield, Pareto, Capability ---------------------------------------------

let yieldPeriod = "today";

// A figure says when it was computed; a refresh that fails says so, with
// the time of the figures still shown, until one succeeds.
const computed = {};
async function refresh(name, url, draw) {
  const line = document.getElementById(name + "-asof");
  try {
    const answer = await getJson(url);
    draw(answer);
    computed[name] = answer.asOf;
    line.textContent = "computed " + hms(answer.asOf);
    line.classList.remove("failed");
  } catch (error) {
    line.textContent = "refresh failed: " + error.message + " — " +
      (computed[name] ? "showing the figures computed " + hms(computed[name]) : "no figures yet");
    line.classList.add("failed");
  }
}

async function loadYield() {
  await refresh("yield", "/api/yield?period=" + encodeURIComponent(yieldPeriod), drawYield);
}

function drawYield(y) {
  const total = clear(document.getElementById("yield-total"));
  const figure = (name, value, id) => total.append(el("div", {}, el("dt", { text: name }), el("dd", { id, text: value })));
  figure("Runs", String(y.total.runs), "yield-runs");
  figure("Units", String(y.total.units), "yield-units");
  figure("First-pass yield", percent(y.total.first_pass_yield), "yield-fpy");
  figure("Final yield", percent(y.total.final_yield), "yield-final");
  figure("Retests", String(y.total.retests), "yield-retests");
  // Units whose runs still go are out of the yields until they end: said, not hidden.
  figure("First run in test", String(y.total.first_run_in_test), "yield-first-in-test");
  figure("In test", String(y.total.in_test), "yield-in-test");
  table(document.getElementById("yield-stations"),
    [{ text: "Station" }, { text: "Runs", num: true }, { text: "Units", num: true }, { text: "First-pass", num: true }, { text: "Final", num: true }, { text: "Retests", num: true }],
    y.by_station.map((g) => el("tr", {}, foreignCell(g.key), cell(String(g.runs), "num"), cell(String(g.units), "num"),
      cell(percent(g.first_pass_yield), "num"), cell(percent(g.final_yield), "num"), cell(String(g.retests), "num"))));
  barChart(document.getElementById("yield-hours"), y.by_hour.map((g) => ({
    value: g.runs, label: g.key.slice(-2) + "h",
    note: g.first_pass_yield === null ? "" : Math.round(g.first_pass_yield * 100) + "%",
    title: `${g.key}: ${g.runs} runs, first-pass ${percent(g.first_pass_yield)}, final ${percent(g.final_yield)}`,
  })), { label: "runs by hour" });
}

async function loadPareto() {
  await refresh("pareto", "/api/pareto?period=" + encodeURIComponent(yieldPeriod), drawPareto);
}

function drawPareto(p) {
  document.getElementById("pareto-summary").textContent = `${p.runs} run(s), ${p.failed_runs} FAIL` + (p.limits.length ? "" : ": no limit missed");
  table(document.getElementById("pareto-table"),
    [{ text: "Limit" }, { text: "Channel", num: true }, { text: "Misses", num: true }, { text: "Worst", num: true }, { text: "Units", num: true }, { text: "Last missed (UTC)" }],
    p.limits.map((m) => el("tr", {}, foreignCell(m.limit), cell(String(m.channel), "num"), cell(String(m.misses), "num"),
      foreignCell(text(m.worst_text), "num"), cell(String(m.units), "num"), cell(m.last_missed))));
}

// The limit set the figures are of: null for the period's default (the set
// with the most runs), or the one the viewer picked.
const capability = { picked: null, shown: null };
function limitsQuery(hash) { return hash ? "&limits=" + encodeURIComponent(hash) : ""; }

// A figure's charts: its run means come on their own, a month's in at most a thousand points.
async function showCapability(figure, row) {
  for (const r of document.querySelectorAll("#capability-table tr.picked")) r.classList.remove("picked");
  row.classList.add("picked");
  const name = `${figure.measure.toUpperCase()} channel ${figure.channel}`;
  const one = await getJson(`/api/capability?period=30d&measure=${encodeURIComponent(figure.measure)}&channel=${figure.channel}` +
    limitsQuery(capability.shown));
  if (!row.classList.contains("picked")) return;  // another was picked meanwhile
  const series = one.figure.series || [];
  const sampled = one.figure.series_every > 1 ? ` (1 run in ${one.figure.series_every} of ${one.figure.count})` : "";
  document.getElementById("histogram-title").classList.remove("failed");
  document.getElementById("histogram-title").textContent = "Histogram of run means: " + name + sampled;
  document.getElementById("control-title").textContent = "Run means over time: " + name + sampled;
  histogram(document.getElementById("histogram"), series.map((p) => p.value), figure.lsl, figure.usl, "histogram " + name);
  controlChart(document.getElementById("control"), series.map((p) => ({ value: p.value, title: p.started + " " + (p.unit_id || "") })),
    figure.lsl, figure.usl, "control chart " + name);
}

async function loadCapability() {
  let first = null;
  await refresh("capability", "/api/capability?period=30d" + limitsQuery(capability.picked), (c) => { first = drawCapability(c); });
  if (first) await showCapability(...first).catch(reportIn("histogram-title"));
}

function activate(node, action) {
  node.addEventListener("click", action);
  node.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") { e.preventDefault(); action(); }
  });
}

// Every limit set of the period, with its runs and limits; one to pick.
function drawLimitSets(c) {
  const sets = clear(document.getElementById("capability-sets"));
  for (const [i, set] of (c.limit_sets || []).entries()) {
    const button = el("button", { type: "button", class: "set", "aria-pressed": String(set.hash === c.limits_hash), "data-hash": set.hash },
      el("span", { class: "hash", text: set.hash.slice(0, 12) }), " · " + set.runs + " run(s)" + (i === 0 ? " · the line's (most runs)" : "") + " · ",
      foreign(set.limits === null ? "(limits unreadable)" : JSON.stringify(set.limits), "", false));
    button.addEventListener("click", () => {
      capability.picked = i === 0 ? null : set.hash;
      loadCapability();
    });
    sets.append(button);
  }
}

// The table; returns the figure to chart first, if any.
function drawCapability(c) {
  capability.shown = c.limits_hash;
  const runs = (c.limit_sets || []).find((s) => s.hash === c.limits_hash)?.runs;
  document.getElementById("capability-summary").textContent = c.limits_hash
    ? "limit set " + c.limits_hash.slice(0, 12) + (runs === undefined ? "" : " · " + runs + " run(s)") +
      ((c.limit_sets || []).length > 1 ? " · " + c.limit_sets.length + " limit sets in the period:" : "")
    : "no runs in the period";
  drawLimitSets(c);
  const rows = c.figures.map((f) => {
    const row = el("tr", { class: "pick", tabindex: "0" }, cell(f.measure.toUpperCase()), cell(String(f.channel), "num"), cell(String(f.count), "num"),
      cell(fixed(f.mean, 2), "num"), cell(fixed(f.sigma, 3), "num"), cell(text(f.lsl), "num"), cell(text(f.usl), "num"),
      cell(fixed(f.cpk, 2) + (f.cpk !== null && f.cpk < 1.33 ? " (low)" : ""), f.cpk === null ? "num" : f.cpk < 1.33 ? "num bad" : "num ok"),
      cell(text(f.note)));
    activate(row, () => showCapability(f, row).catch(reportIn("histogram-title")));
    return row;
  });
  table(document.getElementById("capability-table"),
    [{ text: "Measure" }, { text: "Ch", num: true }, { text: "Runs", num: true }, { text: "Mean", num: true }, { text: "Sigma", num: true },
      { text: "LSL", num: true }, { text: "USL", num: true }, { text: "Cpk", num: true }, { text: "Note" }], rows);
  const first = c.figures.findIndex((f) => f.count > 0);
  return first >= 0 ? [c.figures[first], rows[first]] : null;
}

// ---- A unit -------------------------------------------------------------------

// A stored run's outcome: ABANDONED (its watch died) says when it was last heard.
function runOutcome(run) {
  if (run.outcome === "ABANDONED") return `ABANDONED (last heard ${run.last_seen})`;
  return text(run.outcome);
}

async function showRun(runId) {
  const r = await getJson("/api/run?id=" + encodeURIComponent(runId));
  document.getElementById("run-title").classList.remove("failed");
  document.getElementById("run-title").textContent = `Run ${r.run.run_id}: ${runOutcome(r.run)}, started ${r.run.started}`;
  table(document.getElementById("run-channels"),
    [{ text: "CH", num: true }, { text: "FREQ MHz", num: true }, { text: "RSSI mean", num: true }, { text: "SNR mean", num: true },
      { text: "VALID" }, { text: "PILOT" }, { text: "STEREO" }, { text: "Limits missed" }, { text: "Faults" }],
    r.channels.map((c) => {
      const missed = c.limits.filter((l) => !l.passed).map((l) => l.limit + " " + l.worst_text).join(", ");
      return el("tr", {}, cell(String(c.channel), "num"), cell(c.freq_khz === null ? "–" : (c.freq_khz / 1000).toFixed(2), "num"),
        cell(fixed(c.rssi_mean, 2), "num"), cell(fixed(c.snr_mean, 2), "num"), foreignCell(text(c.valid)), foreignCell(text(c.pilot)),
        foreignCell(text(c.stereo)), foreignCell(missed || "none", missed ? "bad" : "ok"), foreignCell(c.faults.join(", ")));
    }));
  const first = r.samples.filter((s) => s.channel === 1 && s.rssi !== null);
  controlChart(document.getElementById("run-chart"), first.map((s) => ({ value: s.rssi, title: `report ${s.report}` })), null, null,
    "RSSI samples of channel 1");
}

async function findUnit(serial) {
  const u = await getJson("/api/units?serial=" + encodeURIComponent(serial));
  document.getElementById("unit-summary").classList.remove("failed");
  clear(document.getElementById("unit-summary")).append(u.runs.length ? `${u.runs.length} run(s) of ` : "no runs of ", foreign(u.unit_id));
  table(document.getElementById("unit-runs"),
    [{ text: "Started (UTC)" }, { text: "Attempt", num: true }, { text: "Station" }, { text: "Outcome" }, { text: "Limits missed" }],
    u.runs.map((run) => {
      const row = el("tr", { class: "pick", tabindex: "0" }, cell(run.started), cell(text(run.attempt), "num"), foreignCell(run.station),
        cell(runOutcome(run), run.outcome === "PASS" ? "ok" : run.outcome ? "bad" : ""),
        foreignCell(run.missed.map((m) => `ch${m.channel} ${m.limit} ${m.worst_text}`).join(", ")));
      activate(row, () => showRun(run.run_id).catch(reportIn("run-title")));
      return row;
    }));
}

// A failure is said where it happened, and stays until that view is read again.
function reportIn(id) {
  return (error) => {
    const node = document.getElementById(id);
    node.textContent = "failed: " + error.message;
    node.classList.add("failed");
  };
}

function loadFigures() {
  return Promise.all([loadYield(), loadPareto(), loadCapability()]);
}

document.addEventListener("DOMContentLoaded", () => {
  getJson("/api/settings").then((settings) => { retireAfterMs = settings.retireAfterS * 1000; arrange(); }).catch(() => {});
  document.getElementById("layout").addEventListener("click", () => {
    layout.chosen = document.body.classList.contains("compact") ? "full" : "compact";
    fitLayout();
  });
  window.addEventListener("resize", () => fitLayout());
  listen();
  setInterval(tickAges, 1000);
  setInterval(arrange, 60000);  // units retire as time passes
  setInterval(judgeLive, 250);
  for (const button of document.querySelectorAll("#yield-periods button")) {
    button.addEventListener("click", () => {
      yieldPeriod = button.dataset.period;
      for (const b of document.querySelectorAll("#yield-periods button")) b.setAttribute("aria-pressed", String(b === button));
      loadFigures();
    });
  }
  document.getElementById("unit-form").addEventListener("submit", (event) => {
    event.preventDefault();
    // The store keeps a unit id's \xNN escapes with upper-case hex digits.
    const serial = document.getElementById("serial").value.replace(/\\x([0-9a-f]{2})/gi, (_, hex) => "\\x" + hex.toUpperCase());
    if (serial) findUnit(serial).catch(reportIn("unit-summary"));
  });
  loadFigures().then(() => document.body.setAttribute("data-loaded", "true"));
  setInterval(loadFigures, 30000);
});
