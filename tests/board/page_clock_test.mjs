// Tiles against a line whose benches' clocks are not the board's, and a
// unit whose replies are faulty. Four watches under libfaketime, their
// clocks 30 s and 10 min behind and ahead of the board's, each with one
// simulated unit: while they run no tile shows SILENT; once they are killed
// every one of their units shows SILENT within its time-out plus 2 s. A
// fifth watch, on the board's clock, runs a unit whose id is not printable
// ASCII: polled every 200 ms through its run, its tile never says PASS, and
// it ends as PROTOCOL FAULT. The operator shows on the tile.
//   node page_clock_test.mjs sqlite|postgres
// postgres: in a cluster that pg_virtualenv made (the PG* variables name it).

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import assert from "node:assert/strict";
import { checks, env, openPage, results, startBoard } from "./page_kit.mjs";

const NETS = { sqlite: "127.47.1", postgres: "127.47.2" };
const kind = process.argv[2];
const net = NETS[kind];
if (!net) throw new Error("usage: page_clock_test.mjs sqlite|postgres");
if (kind === "postgres" && !process.env.PGHOST) throw new Error("PGHOST is not set: run under pg_virtualenv");

const TIMEOUT_S = 3;  // the units report once a second: a loaded machine may delay one
const SILENT_WITHIN_MS = (TIMEOUT_S + 2) * 1000;
const SKEWED = ["-30s", "+30s", "-10m", "+10m"].map((offset, i) => ({ offset, station: `clock${offset}`, address: `${net}.${i + 1}` }));
const FAULT = { station: "fault", address: `${net}.9`, idBytes: "QM462-\\x01-47009", operator: "anna" };
const FAULT_REPORTS = 8;

const { check, broke, done } = checks();

function startSim(address, extra) {
  const child = spawn(env("QM462_SIM"), ["--address", address, ...extra], { stdio: ["ignore", "pipe", "inherit"] });
  const listening = new Promise((resolve, reject) => {
    setTimeout(() => reject(new Error(`qm462-sim ${address} did not say it listens in 20 s`)), 20000).unref();
    child.once("exit", (code, signal) => reject(new Error(`qm462-sim ${address} ended (${code ?? signal})`)));
    readline.createInterface({ input: child.stdout }).on("line", (line) => { if (line.includes(" listening on ")) resolve(); });
  });
  return { child, listening };
}

// libfaketime (Debian's faketime), preloaded into the watch itself so that
// a kill reaches the watch. Only the wall clock is moved: a bench's
// monotonic clock counts from its own start anyway.
function libfaketime() {
  const found = readdirSync("/usr/lib").map((d) => path.join("/usr/lib", d, "faketime", "libfaketime.so.1")).find(existsSync);
  if (!found) throw new Error("libfaketime.so.1 is not installed: run scripts/install-deps.sh (faketime)");
  return found;
}

function startWatch(store, dir, station, address, args, fakeOffset) {
  const fake = fakeOffset ? { LD_PRELOAD: libfaketime(), FAKETIME: fakeOffset, FAKETIME_DONT_FAKE_MONOTONIC: "1",
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "verify_asan_link_order=0"].filter(Boolean).join(":") } : {};
  return spawn(env("QM462_WATCH"), ["--store", store, "--outbox", path.join(dir, "outbox-" + station),
    "--station", station, "--timeout", String(TIMEOUT_S), "--quiet", ...args, address],
  { stdio: ["ignore", "inherit", "inherit"], env: { ...process.env, ...fake } });
}

function exited(child, timeoutMs) {
  return new Promise((resolve, reject) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode ?? child.signalCode);
    const timer = setTimeout(() => reject(new Error(`still running after ${timeoutMs} ms`)), timeoutMs);
    child.once("exit", (code, signal) => { clearTimeout(timer); resolve(code ?? signal); });
  });
}

// Every 200 ms in the page: each station's tile verdict, kept with the page's time.
async function startPolling(page) {
  await page.evaluate(() => {
    window.polled = [];
    // When each station's tile first said SILENT, as the page drew it.
    window.silentAt = {};
    new MutationObserver(() => {
      for (const t of document.querySelectorAll("#tiles .tile")) {
        if (t.querySelector(".verdict").textContent === "SILENT" && !(t.dataset.station in window.silentAt)) window.silentAt[t.dataset.station] = performance.now();
      }
    }).observe(document.getElementById("tiles"), { childList: true, subtree: true, characterData: true });
    window.poller = setInterval(() => {
      const at = performance.now();
      for (const t of document.querySelectorAll("#tiles .tile")) {
        window.polled.push({ at, station: t.dataset.station, verdict: t.querySelector(".verdict").textContent, text: t.textContent });
      }
    }, 200);
  });
}

const dir = mkdtempSync(path.join(tmpdir(), "qm462-page-clock-"));
const store = kind === "postgres" ? "postgresql:///postgres" : path.join(dir, "results.sqlite");
const children = [];
let server;
let browser;
try {
  if (kind === "sqlite") writeFileSync(store, "");
  results(store, "migrate");
  server = await startBoard(store);
  const opened = await openPage(server.url);
  browser = opened.browser;
  const { page } = opened;
  await startPolling(page);

  const sims = [
    ...SKEWED.map((w, i) => startSim(w.address, ["--seed", String(i + 1), "--quiet"])),
    startSim(FAULT.address, ["--unit-id-bytes", FAULT.idBytes, "--quiet"]),
  ];
  children.push(...sims.map((s) => s.child));
  await Promise.all(sims.map((s) => s.listening));
  const skewed = SKEWED.map((w) => startWatch(store, dir, w.station, w.address, ["--window", "4", "--follow"], w.offset));
  const fault = startWatch(store, dir, FAULT.station, FAULT.address,
    ["--window", String(FAULT_REPORTS), "--reports", String(FAULT_REPORTS), "--operator", FAULT.operator]);
  children.push(...skewed, fault);

  const faultEnd = await exited(fault, 60000);
  check("the fault unit's watch ended as a protocol fault does (exit 1)", () => assert.equal(faultEnd, 1));
  await page.waitForFunction((station) => [...document.querySelectorAll("#tiles .tile")]
    .some((t) => t.dataset.station === station && t.querySelector(".verdict").textContent === "PROTOCOL FAULT"),
  { timeout: 10000, polling: 100 }, FAULT.station).catch(() => {});
  // A few more polls of the running skewed watches before they are killed.
  await new Promise((resolve) => setTimeout(resolve, 1000));

  const beforeKill = await page.evaluate(() => { const p = window.polled; window.polled = []; return p; });
  const killedAt = await page.evaluate(() => { window.silentAt = {}; return performance.now(); });
  for (const w of skewed) w.kill("SIGKILL");

  const faultPolls = beforeKill.filter((p) => p.station === FAULT.station);
  check("the fault unit's tile was polled through its run", () => assert.ok(faultPolls.length >= FAULT_REPORTS * 4, `${faultPolls.length} polls`));
  check("the fault unit's tile never said PASS", () =>
    assert.deepEqual([...new Set(faultPolls.map((p) => p.verdict))].filter((v) => v === "PASS"), []));
  check("the fault unit ends as PROTOCOL FAULT", () => assert.equal(faultPolls.at(-1)?.verdict, "PROTOCOL FAULT"));
  check("the operator shows on the tile", () => assert.ok(faultPolls.at(-1)?.text.includes(FAULT.operator)));
  for (const w of SKEWED) {
    const polls = beforeKill.filter((p) => p.station === w.station);
    check(`a watch ${w.offset} off: its unit shown while it runs, never SILENT`, () => {
      assert.ok(polls.length >= 10, `${polls.length} polls`);
      const silent = polls.filter((p) => p.verdict === "SILENT");
      assert.equal(silent.length, 0, JSON.stringify(silent.slice(0, 3).map((p) => [Math.round(p.at - killedAt), p.text.slice(0, 160)])));
    });
  }

  await page.waitForFunction((stations) => stations.every((s) => [...document.querySelectorAll("#tiles .tile")]
    .some((t) => t.dataset.station === s && t.querySelector(".verdict").textContent === "SILENT")),
  { timeout: SILENT_WITHIN_MS + 5000, polling: 50 }, SKEWED.map((w) => w.station)).catch(() => {});
  const silentAt = await page.evaluate(() => window.silentAt);
  for (const w of SKEWED) {
    const ms = w.station in silentAt ? Math.round(silentAt[w.station] - killedAt) : null;
    console.log(`${kind}: watch ${w.offset} killed: SILENT after ${ms} ms`);
    check(`a killed watch ${w.offset} off: its unit SILENT within ${SILENT_WITHIN_MS} ms`, () =>
      assert.ok(ms !== null && ms <= SILENT_WITHIN_MS, `${ms} ms`));
  }
} catch (error) {
  broke(error);
} finally {
  if (browser) await browser.close();
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
  if (server) server.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
done();
