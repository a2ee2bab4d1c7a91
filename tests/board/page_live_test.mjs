// The board's page in Chromium while a real line runs: qm462-sim units on
// loopback, one qm462-watch writing the store, qm462-board reading it. Each
// unit shows within the limit of its first report, then its verdict in words
// when its windows fill; a unit that stops answering shows as silent; a unit
// id that is markup stays text; the yield is qm462-results' own.
//   node page_live_test.mjs sqlite|postgres
// postgres: in a cluster that pg_virtualenv made (the PG* variables name it).

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import assert from "node:assert/strict";
import { checkFits, checkQuiet, checkYield, checks, env, openPage, results, startBoard } from "./page_kit.mjs";

const BACKENDS = {
  // How long after a unit's first report its tile may show it; the units' addresses.
  sqlite: { limitMs: 1500, net: "127.46.1" },
  postgres: { limitMs: 1000, net: "127.46.2" },
};
const kind = process.argv[2];
const backend = BACKENDS[kind];
if (!backend) throw new Error("usage: page_live_test.mjs sqlite|postgres");
if (kind === "postgres" && !process.env.PGHOST) throw new Error("PGHOST is not set: run under pg_virtualenv");

const HOSTILE = "<script>alert(1)</script><img src=x onerror=alert(2)>";
const GOOD = "-40,-50,-55,-60";
const WEAK = "-40,-70,-55,-60";  // channel 2 misses --min-rssi -65
// stopAfter: the unit is stopped (SIGSTOP) once asked for its Nth report.
// The watch asks each unit once a second: the stopped one falls silent
// (--timeout 2, some 3 s in) well before the others' windows fill (6 s in),
// so that the page shows it silent while the others measure, and the run
// ends, and the watch writes the verdicts, as their windows fill.
const UNITS = [
  { id: "QM462-46001", rssi: GOOD, verdict: "PASS", badChannels: [] },
  { id: "QM462-46002", rssi: WEAK, verdict: "FAIL", badChannels: ["2"] },
  { id: HOSTILE, rssi: GOOD, verdict: "PASS", badChannels: [] },
  { id: "QM462-46004", rssi: GOOD, verdict: "SILENT", badChannels: [], stopAfter: 2 },
];
const WINDOW = 6;
const WATCH = ["--window", String(WINDOW), "--reports", String(WINDOW), "--timeout", "2", "--min-rssi", "-65", "--station", "page-live", "--quiet"];
const WATCH_SILENT_EXIT = 3;

const { check, broke, done } = checks();

// The unit's own stamp ("HH:MM:SS.mmm", local time) of a request it received, as epoch ms.
function stampMs(h, m, s, ms) {
  const when = new Date();
  when.setHours(Number(h), Number(m), Number(s), Number(ms));
  const day = 24 * 3600 * 1000;
  return when.getTime() - Date.now() > day / 2 ? when.getTime() - day : when.getTime();
}

// A simulated unit that prints what it receives: `asked` holds when it was
// asked for each quality report, by its own clock.
function startSim(unit, address, seed) {
  const child = spawn(env("QM462_SIM"), ["--address", address, "--unit-id", unit.id, "--rssi", unit.rssi, "--seed", String(seed)],
    { stdio: ["ignore", "pipe", "inherit"] });
  const sim = { child, unit, address, asked: [] };
  sim.listening = new Promise((resolve, reject) => {
    setTimeout(() => reject(new Error(`qm462-sim ${address} did not say it listens in 20 s`)), 20000).unref();
    child.once("exit", (code, signal) => reject(new Error(`qm462-sim ${address} ended (${code ?? signal})`)));
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      if (line.includes(" listening on ")) resolve();
      const asked = line.match(/^(\d\d):(\d\d):(\d\d)\.(\d{3}) from .*get_fm_quality/);
      if (!asked) return;
      sim.asked.push(stampMs(...asked.slice(1)));
      if (sim.asked.length === unit.stopAfter) child.kill("SIGSTOP");
    });
  });
  return sim;
}

function exited(child, timeoutMs) {
  return new Promise((resolve, reject) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    const timer = setTimeout(() => reject(new Error(`still running after ${timeoutMs} ms`)), timeoutMs);
    child.once("exit", (code, signal) => { clearTimeout(timer); resolve(code ?? signal); });
  });
}

// The tiles as the page shows them now, by unit id.
function tilesShown(page) {
  return page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#tiles .tile")].map((t) => [
    t.querySelector(".serial").textContent, {
      verdict: t.querySelector(".verdict").textContent,
      silentClass: t.classList.contains("silent"),
      badChannels: [...t.querySelectorAll("table.channels tbody tr")].filter((r) => r.querySelector("td.bad")).map((r) => r.cells[0].textContent),
    }])));
}

const dir = mkdtempSync(path.join(tmpdir(), "qm462-page-live-"));
const store = kind === "postgres" ? "postgresql:///postgres" : path.join(dir, "results.sqlite");
const sims = [];
let watch;
let server;
let browser;
try {
  if (kind === "sqlite") writeFileSync(store, "");  // an empty database, for the board to open before the watch
  results(store, "migrate");
  server = await startBoard(store);
  const opened = await openPage(server.url);
  browser = opened.browser;
  const { page, seen } = opened;
  // By the page's clock (the machine's): when each unit's tile first holds a
  // report, when it first shows a verdict in words; and which units showed
  // SILENT while another still measured.
  await page.evaluate(() => {
    window.firstShown = {};
    window.firstVerdict = {};
    window.silentMidRun = new Set();
    const tiles = document.getElementById("tiles");
    new MutationObserver(() => {
      for (const t of tiles.querySelectorAll(".tile")) {
        const id = t.querySelector(".serial").textContent;
        if (Number(t.querySelector("progress").value) >= 1 && !(id in window.firstShown)) window.firstShown[id] = Date.now();
        const verdict = t.querySelector(".verdict").textContent;
        if (verdict !== "MEASURING" && !(id in window.firstVerdict)) window.firstVerdict[id] = Date.now();
        const measuring = [...tiles.querySelectorAll(".tile .verdict")].some((v) => v.textContent === "MEASURING");
        if (verdict === "SILENT" && measuring) window.silentMidRun.add(id);
      }
    }).observe(tiles, { childList: true, subtree: true });
  });

  UNITS.forEach((unit, i) => sims.push(startSim(unit, `${backend.net}.${i + 1}`, i + 1)));
  await Promise.all(sims.map((s) => s.listening));
  watch = spawn(env("QM462_WATCH"), ["--store", store, "--outbox", path.join(dir, "outbox"), ...WATCH, ...sims.map((s) => s.address)],
    { stdio: ["ignore", "inherit", "inherit"] });
  const watchEnd = await exited(watch, 120000);
  check(`the watch ended as a run with a SILENT unit does (exit ${WATCH_SILENT_EXIT})`, () => assert.equal(watchEnd, WATCH_SILENT_EXIT));

  // Verdicts: the watch wrote them as it ended; the page may take a moment.
  const expected = Object.fromEntries(UNITS.map((u) => [u.id, { verdict: u.verdict, silentClass: u.verdict === "SILENT", badChannels: u.badChannels }]));
  try {
    await page.waitForFunction((want) => Object.entries(want).every(([id, w]) =>
      [...document.querySelectorAll("#tiles .tile")].some((t) => t.querySelector(".serial").textContent === id && t.querySelector(".verdict").textContent === w)),
    { timeout: 20000, polling: 100 }, Object.fromEntries(UNITS.map((u) => [u.id, u.verdict])));
  } catch { /* checked below */ }
  const tiles = await tilesShown(page);
  check("each unit shows its verdict in words, the missed limit marked, the stopped unit as silent", () => assert.deepEqual(tiles, expected));
  const silentMidRun = await page.evaluate(() => [...window.silentMidRun]);
  check("the stopped unit shows as silent while the others still measure", () =>
    assert.deepEqual(silentMidRun, UNITS.filter((u) => u.stopAfter).map((u) => u.id)));
  const injected = await page.evaluate(() => document.querySelectorAll("#tiles script, #tiles img").length);
  check("the markup in a unit id stays text", () => {
    assert.ok(HOSTILE in tiles, "no tile shows the id as text");
    assert.equal(injected, 0);
    assert.deepEqual(seen.dialogs, []);
  });

  // From the unit's first report (its own stamp of the request, which it
  // answers at once) to its tile holding a report in the page: the watch's
  // loop taking the reply, its store writer, the commit, the board noticing
  // the change (told by PostgreSQL, polled on SQLite), the event to the page
  // and the page's drawing, but not the painting.
  const { firstShown: shown, firstVerdict } = await page.evaluate(() => ({ firstShown: window.firstShown, firstVerdict: window.firstVerdict }));
  const after = sims.map((s) => ({ id: s.unit.id, ms: s.asked.length && shown[s.unit.id] !== undefined ? shown[s.unit.id] - s.asked[0] : null }));
  for (const a of after) console.log(`${kind}: ${a.id} shown ${a.ms} ms after its first report`);
  check(`every unit shows within ${backend.limitMs} ms of its first report`, () =>
    assert.deepEqual(after.filter((a) => a.ms === null || a.ms > backend.limitMs), []));
  // From the unit's own stamp of the request whose answer filled its windows
  // to its verdict in words on the page.
  const judged = sims.filter((s) => s.unit.verdict !== "SILENT").map((s) => ({ id: s.unit.id,
    ms: s.asked.length >= WINDOW && firstVerdict[s.unit.id] !== undefined ? firstVerdict[s.unit.id] - s.asked[WINDOW - 1] : null }));
  for (const j of judged) console.log(`${kind}: ${j.id} verdict shown ${j.ms} ms after its windows filled`);
  check(`every measured unit shows its verdict within ${backend.limitMs} ms of its windows filling`, () =>
    assert.deepEqual(judged.filter((j) => j.ms === null || j.ms > backend.limitMs), []));

  // The figures are read again on a click of the period.
  await page.click('#yield-periods button[data-period="today"]');
  try {
    await page.waitForFunction((n) => document.getElementById("yield-runs").textContent === n, { timeout: 10000 }, String(UNITS.length));
  } catch { /* checked below */ }
  const cli = await checkYield(page, store, check);
  check("the store holds one run of each unit", () => assert.deepEqual([cli.total.runs, cli.total.units], [UNITS.length, UNITS.length]));

  await checkFits(page, check, `board-live-${kind}`);
  checkQuiet(seen, check);
} catch (error) {
  broke(error);
} finally {
  if (browser) await browser.close();
  if (watch && watch.exitCode === null) watch.kill("SIGTERM");
  for (const s of sims) s.child.kill("SIGKILL");  // the stopped one too
  if (server) server.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
done();
