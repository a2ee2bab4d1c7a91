// The board's page in a real browser (Chromium driven by puppeteer-core):
// a unit put live shows as a tile in time, a unit id that is markup stays
// text, the yield shown is qm462-results' own, nothing fails in the console,
// and the page fits 1280x800 and 1920x1080.
//   node page_test.mjs   (the environment names the programs; see CMakeLists.txt)

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { checkFits, checkQuiet, checkYield, checks, env, openPage, startBoard } from "./page_kit.mjs";

const seed = env("QM462_BOARD_SEED");
const { check, broke, done } = checks();

const dir = mkdtempSync(path.join(tmpdir(), "qm462-page-"));
const store = path.join(dir, "results.sqlite");
let server;
let browser;
try {
  execFileSync(seed, [store, "runs"]);
  server = await startBoard(store);
  const opened = await openPage(server.url);
  browser = opened.browser;
  const { page, seen } = opened;

  // A unit goes live while the page is open.
  const hostile = "<script>alert(1)</script><img src=x onerror=alert(2)>";
  const put = Date.now();
  execFileSync(seed, [store, "live", "7", "192.168.1.27", hostile]);
  let shownAfter = null;
  try {
    await page.waitForFunction((id) => [...document.querySelectorAll("#tiles .serial")].some((e) => e.textContent === id),
      { timeout: 1500, polling: 20 }, hostile);
    shownAfter = Date.now() - put;
  } catch { /* checked below */ }
  console.log(`tile shown after ${shownAfter} ms`);
  check("a unit put live shows as a tile within 1.5 s", () => assert.ok(shownAfter !== null && shownAfter <= 1500));
  const tile = await page.evaluate(() => {
    const t = document.querySelector("#tiles .tile");
    return t && { scripts: document.querySelectorAll("#tiles script, #tiles img").length, verdict: t.querySelector(".verdict").textContent,
      where: t.querySelector(".where").textContent, cells: t.querySelectorAll("table.channels tbody tr").length,
      bad: [...t.querySelectorAll("td.bad")].map((c) => c.textContent) };
  });
  check("the markup in a unit id stays text", () => { assert.equal(tile.scripts, 0); assert.deepEqual(seen.dialogs, []); });
  check("the tile shows station, address, verdict in words and four channels", () => {
    assert.equal(tile.where, "bench-1 · 192.168.1.27");
    assert.equal(tile.verdict, "MEASURING");
    assert.equal(tile.cells, 4);
    assert.deepEqual(tile.bad, ["-71.0 ✗"]);  // channel 2 missed min-rssi
  });

  // A run that goes on after its windows filled shows the verdict as it stands.
  execFileSync(seed, [store, "judged", "8", "192.168.1.28", "QM462-judged"]);
  const judged = await page.waitForFunction(() => {
    const t = [...document.querySelectorAll("#tiles .tile")].find((e) => e.querySelector(".serial").textContent === "QM462-judged");
    return t && { verdict: t.querySelector(".verdict").textContent, state: t.querySelector(".state").textContent };
  }, { timeout: 3000, polling: 20 }).then((h) => h.jsonValue()).catch(() => null);
  check("a running unit with full windows shows its verdict as it stands", () =>
    assert.deepEqual(judged, { verdict: "FAIL", state: "fail" }));

  // The yield shown against qm462-results' own figures for today.
  const cli = await checkYield(page, store, check);
  check("the store held today's runs", () => assert.equal(cli.total.runs, 5));

  // Capability: the first figure's charts come with the page; another's when its row is picked.
  const charted = () => page.evaluate(() => ({
    title: document.getElementById("control-title").textContent,
    dots: document.querySelectorAll("#control circle.dot").length,
    bars: document.querySelectorAll("#histogram rect.bar").length,
    runs: [...document.querySelectorAll("#capability-table tr.picked td")].map((td) => td.textContent)[2],
  }));
  const first = await charted();
  check("the first capability figure is charted with the page, a dot a run", () => {
    assert.match(first.title, /RSSI channel 1$/);
    assert.ok(first.dots > 0 && first.bars > 0);
    assert.equal(String(first.dots), first.runs);
  });
  await page.click("#capability-table tbody tr:nth-child(6)");
  await page.waitForFunction(() => document.getElementById("control-title").textContent.endsWith("SNR channel 2"),
    { timeout: 5000 }).catch(() => {});
  const picked = await charted();
  check("a picked capability figure gets its own charts", () => {
    assert.match(picked.title, /SNR channel 2$/);
    assert.equal(String(picked.dots), picked.runs);
  });

  // A unit's runs and one run's results.
  await page.type("#serial", "QM462-B");
  await page.click("#unit-form button");
  await page.waitForFunction(() => document.querySelectorAll("#unit-runs tbody tr").length === 2, { timeout: 5000 });
  await page.click("#unit-runs tbody tr");
  await page.waitForFunction(() => document.querySelectorAll("#run-channels tbody tr").length > 0, { timeout: 5000 });
  const runTitle = await page.evaluate(() => document.getElementById("run-title").textContent);
  check("a unit's first run shows its verdict and channel results", () => assert.match(runTitle, /: FAIL, started /));

  await checkFits(page, check, "board");
  checkQuiet(seen, check);
} catch (error) {
  broke(error);
} finally {
  if (browser) await browser.close();
  if (server) server.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
done();
