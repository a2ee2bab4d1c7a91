// The page says whether it is live, in Chromium: a live row no one can read
// is that one tile, the others live; the store gone (SQLite: the file moved
// away; PostgreSQL: the server stopped, then killed) shows a banner no one can miss, on
// the open page and on one opened meanwhile, with every tile and figure
// saying when it was true; a figure whose refresh failed keeps saying so;
// the store back (SQLite: another file at the path) and the banner goes by
// itself, the new file's runs shown within a second; the board gone and
// the page says it heard nothing.
//   node page_truth_test.mjs sqlite|postgres
// postgres: in a cluster that pg_virtualenv made (the PG* variables name it).

import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { checks, env, openPage, startBoard } from "./page_kit.mjs";

const kind = process.argv[2];
// How soon the banner must show after the store went.
const LIMITS = { sqlite: 1500, postgres: 2500 };
if (!LIMITS[kind]) throw new Error("usage: page_truth_test.mjs sqlite|postgres");
if (kind === "postgres" && !process.env.PGVERSION) throw new Error("PGVERSION is not set: run under pg_virtualenv");

const seed = env("QM462_BOARD_SEED");
const { check, broke, done } = checks();
const dir = mkdtempSync(path.join(tmpdir(), "qm462-page-truth-"));
const store = kind === "postgres" ? "postgresql:///postgres" : path.join(dir, "results.sqlite");

function cluster(action) {
  execFileSync("pg_ctlcluster", [process.env.PGVERSION, "regress", action], { stdio: "inherit" });
}

// The time from now until the page function holds, or null past the limit.
async function within(page, limitMs, fn, ...args) {
  const from = Date.now();
  try {
    await page.waitForFunction(fn, { timeout: limitMs, polling: 50 }, ...args);
    return Date.now() - from;
  } catch {
    return null;
  }
}

const bannerShown = () => !document.getElementById("banner").hidden && document.getElementById("banner").textContent.startsWith("NOT LIVE");
const bannerGone = () => document.getElementById("banner").hidden && document.getElementById("link").textContent.startsWith("live");
const tileAt = (address) => [...document.querySelectorAll("#tiles .tile")].find((t) => t.dataset.address === address);

// A page whose stream the board is too busy to take says so and tries
// again after a growing wait; a stream that ended is the browser's to make
// again (with Last-Event-ID); one the browser gave up on (a 503) the page
// makes again, from the last id it saw. The board's answers are played here.
async function checkStreamRetries(browser, url) {
  const page = await browser.newPage();
  await page.setRequestInterception(true);
  const asked = [];
  const answers = [
    { status: 200, contentType: "text/event-stream", body: "retry: 500\nevent: busy\ndata: {}\n\n" },
    { status: 200, contentType: "text/event-stream", body: "retry: 500\nevent: busy\ndata: {}\n\n" },
    { status: 200, contentType: "text/event-stream", body: 'retry: 200\nid: 42\ndata: {"now":"2026-01-01T00:00:00Z","units":[]}\n\n' },
    { status: 503, contentType: "application/json", body: '{"error":"too many event streams"}' },
  ];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname !== "/events") return r.continue();
    asked.push({ at: Date.now(), url: r.url() });
    return asked.length <= answers.length ? r.respond(answers[asked.length - 1]) : r.continue();
  });
  await page.goto(url + "/", { waitUntil: "load" });
  const busyMs = await within(page, 2000, () => /^board busy — retrying in \d+ s$/.test(document.getElementById("banner").textContent) &&
    !document.getElementById("banner").hidden);
  for (const until = Date.now() + 8000; asked.length <= answers.length && Date.now() < until;) await new Promise((r) => setTimeout(r, 50));
  const liveMs = await within(page, 3000, bannerGone);
  const gaps = asked.slice(1).map((a, i) => a.at - asked[i].at);
  console.log("streams asked for:", JSON.stringify(asked.map((a) => new URL(a.url).search)), "gaps", gaps);
  check("a stream refused as busy shows 'board busy — retrying in N s'", () => assert.ok(busyMs !== null));
  check("busy streams are asked again after a growing wait (1 s, then 2 s)", () => {
    assert.ok(gaps[0] >= 900 && gaps[0] < 1900, `${gaps[0]}`);
    assert.ok(gaps[1] >= 1900 && gaps[1] < 3000, `${gaps[1]}`);
  });
  // (Chromium adds Last-Event-ID below what interception sees: the board's own tests check it is honoured.)
  check("a stream that ended is made again by the browser itself, after the board's retry time", () => {
    assert.ok(gaps[2] >= 150 && gaps[2] < 900, `${gaps[2]}`);
    assert.equal(new URL(asked[3].url).search, "");
  });
  check("a stream the browser gave up on is made again from the last id", () => assert.equal(new URL(asked[4]?.url ?? url).search, "?lastEventId=42"));
  check("the page is live once a stream is taken", () => assert.ok(liveMs !== null));
  await page.close();
}

let server;
let browser;
try {
  execFileSync(seed, [store, "runs"]);
  execFileSync(seed, [store, "live", "1", "10.0.0.1", "QM462-LIVE-1"]);
  execFileSync(seed, [store, "live", "2", "10.0.0.2", "QM462-LIVE-2"]);
  server = await startBoard(store);
  const opened = await openPage(server.url);
  browser = opened.browser;
  const { page } = opened;
  const runsBefore = await page.evaluate(() => document.getElementById("yield-runs").textContent);
  const computed = await page.evaluate(() => ["yield", "pareto", "capability"].map((n) => document.getElementById(n + "-asof").textContent));
  check("each figure says when it was computed", () => computed.forEach((t) => assert.match(t, /^computed \d\d:\d\d:\d\d UTC$/)));

  if (kind === "sqlite") await checkStreamRetries(browser, server.url);

  // A row no one can read: that tile alone.
  execFileSync(seed, [store, "poison", "10.0.0.2"]);
  const poisonMs = await within(page, 2000, (a) => {
    const t = [...document.querySelectorAll("#tiles .tile")].find((e) => e.dataset.address === a);
    return t && t.classList.contains("unreadable");
  }, "10.0.0.2");
  const poisoned = await page.evaluate((f) => {
    const at = (a) => [...document.querySelectorAll("#tiles .tile")].find((t) => t.dataset.address === a);
    const bad = at("10.0.0.2");
    const good = at("10.0.0.1");
    return { where: bad?.querySelector(".where").textContent, verdict: bad?.querySelector(".verdict").textContent,
      why: bad?.querySelector(".why").textContent, other: good?.querySelector(".verdict").textContent, banner: !document.getElementById("banner").hidden };
  });
  check("a live row that cannot be read is that tile, with station, address and why, within 2 s", () => {
    assert.ok(poisonMs !== null, "never shown unreadable");
    assert.equal(poisoned.where, "bench-1 · 10.0.0.2");
    assert.equal(poisoned.verdict, "UNREADABLE");
    assert.match(poisoned.why, /channels/);
  });
  check("the other units stay live beside it", () => { assert.equal(poisoned.other, "MEASURING"); assert.equal(poisoned.banner, false); });

  // The store goes.
  const gone = Date.now();
  if (kind === "postgres") {
    cluster("stop");
  } else {
    for (const suffix of ["-wal", "-shm", ""]) {
      if (existsSync(store + suffix)) renameSync(store + suffix, store + suffix + ".gone");
    }
  }
  const stoppedMs = Date.now() - gone;
  const bannerMs = await within(page, LIMITS[kind] + 3000, bannerShown);
  const stale = await page.evaluate(() => ({
    banner: document.getElementById("banner").textContent,
    marks: [...document.querySelectorAll("#tiles .tile")].map((t) => getComputedStyle(t.querySelector(".asof")).display !== "none" && t.querySelector(".asof").textContent),
  }));
  console.log(`${kind}: store gone in ${stoppedMs} ms, banner after ${bannerMs} ms more: ${stale.banner}`);
  check(`the banner shows within ${LIMITS[kind]} ms of the store going`, () => assert.ok(bannerMs !== null && bannerMs <= LIMITS[kind], `${bannerMs}`));
  check("the banner says what failed and since when", () => assert.match(stale.banner, kind === "postgres"
    ? /^NOT LIVE — the store is unreachable since \d\d:\d\d:\d\d UTC: ./
    : /^NOT LIVE — the store file is missing since \d\d:\d\d:\d\d UTC: .*No such file/));
  check("every tile says the time it was true", () => {
    assert.equal(stale.marks.length, 2);
    stale.marks.forEach((m) => assert.match(String(m), /^as of \d\d:\d\d:\d\d UTC/));
  });
  await page.screenshot({ path: path.join(env("QM462_NPM_DIR"), `board-not-live-${kind}.png`) });

  // A figure refreshed while the store is gone keeps its last good value and says it failed.
  await page.click('#yield-periods button[data-period="today"]');
  const failedMs = await within(page, 4000, () => document.getElementById("yield-asof").classList.contains("failed"));
  await new Promise((r) => setTimeout(r, 600));  // the next events must not hide it
  const figure = await page.evaluate(() => ({ line: document.getElementById("yield-asof").textContent, runs: document.getElementById("yield-runs").textContent }));
  check("a failed refresh says so and keeps the last good value with its time", () => {
    assert.ok(failedMs !== null, "no failure shown");
    assert.match(figure.line, /^refresh failed: .* — showing the figures computed \d\d:\d\d:\d\d UTC$/);
    assert.equal(figure.runs, runsBefore);
  });

  // A page opened while the store is gone.
  const late = await browser.newPage();
  await late.goto(server.url + "/", { waitUntil: "load" });
  const lateMs = await within(late, 4000, bannerShown);
  check("a page opened while the store is gone shows the banner", () => assert.ok(lateMs !== null));
  await late.close();

  // The store back: SQLite another file (one run, one unit), PostgreSQL the same server.
  let backAt;
  if (kind === "postgres") {
    cluster("start");
    backAt = Date.now();
  } else {
    const next = path.join(dir, "next.sqlite");
    execFileSync(seed, [next, "live", "3", "10.0.0.3", "QM462-NEXT"]);
    renameSync(next, store);
    backAt = Date.now();
  }
  const backMs = await within(page, kind === "postgres" ? 8000 : 1000, bannerGone);
  check(`the banner goes by itself once the store is back (${backMs} ms)`, () => assert.ok(backMs !== null));
  if (kind === "sqlite") {
    const newMs = await within(page, 1000, () => [...document.querySelectorAll("#tiles .serial")].map((e) => e.textContent).join() === "QM462-NEXT");
    check("the new file's units show within 1 s", () => assert.ok(newMs !== null && Date.now() - backAt <= 1500));
    await page.click('#yield-periods button[data-period="today"]');
    const runsMs = await within(page, 1000, () => document.getElementById("yield-runs").textContent === "0");
    check("the new file's runs show within 1 s", () => assert.ok(runsMs !== null));
  } else {
    await page.click('#yield-periods button[data-period="today"]');
    await within(page, 4000, () => !document.getElementById("yield-asof").classList.contains("failed"));
  }
  const after = await page.evaluate(() => ({ line: document.getElementById("yield-asof").textContent, stale: document.body.classList.contains("stale") }));
  check("the figures are computed again and nothing says stale", () => {
    assert.match(after.line, /^computed \d\d:\d\d:\d\d UTC$/);
    assert.equal(after.stale, false);
  });

  if (kind === "postgres") {
    // Killed, not stopped: the server's processes end without a word to the board.
    const dataDir = execFileSync("pg_conftool", ["-s", process.env.PGVERSION, "regress", "show", "data_directory"]).toString().trim();
    const postmaster = Number(readFileSync(path.join(dataDir, "postmaster.pid"), "utf8").split("\n")[0]);
    process.kill(postmaster, "SIGKILL");
    const killedMs = await within(page, 5000, bannerShown);
    console.log(`postgres: banner ${killedMs} ms after the server was killed`);
    check("a killed server shows the banner within 2 s", () => assert.ok(killedMs !== null && killedMs <= 2000, `${killedMs}`));
    for (const until = Date.now() + 10000; Date.now() < until;) {
      try { process.kill(postmaster, 0); } catch { break; }
      await new Promise((r) => setTimeout(r, 100));
    }
    cluster("start");
    const againMs = await within(page, 8000, bannerGone);
    check("and goes by itself once it runs again", () => assert.ok(againMs !== null));
  }

  // The board itself gone: the page hears nothing and says so after 3 s.
  server.child.kill("SIGKILL");
  const quietMs = await within(page, 5000, () => /^NOT LIVE — no word from the board for \d+ s$/.test(document.getElementById("banner").textContent));
  check("with the board gone the banner says no word came for 3 s", () => assert.ok(quietMs !== null && quietMs >= 2000, `${quietMs}`));
} catch (error) {
  broke(error);
} finally {
  if (browser) await browser.close();
  if (server) server.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
done();
