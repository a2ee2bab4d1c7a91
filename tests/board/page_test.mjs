// The board's page in a real browser (Chromium driven by puppeteer-core):
// a unit put live shows as a tile in time, a unit id that is markup stays
// text, the yield shown is qm462-results' own, nothing fails in the console,
// and the page fits 1280x800 and 1920x1080.
//   node page_test.mjs   (the environment names the programs; see CMakeLists.txt)

import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const board = env("QM462_BOARD");
const results = env("QM462_RESULTS");
const seed = env("QM462_BOARD_SEED");
const npmDir = env("QM462_NPM_DIR");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
const PUPPETEER = "puppeteer-core@24.22.0";

function puppeteer() {
  if (!existsSync(path.join(npmDir, "node_modules", "puppeteer-core"))) {
    execFileSync("npm", ["install", "--no-save", "--no-audit", "--no-fund", "--prefix", npmDir, PUPPETEER], { stdio: "inherit" });
  }
  return createRequire(path.join(npmDir, "package.json"))("puppeteer-core");
}

// Starts the board on a free port; resolves to its address once it says so.
function startBoard(store) {
  const child = spawn(board, ["--store", store, "--listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const found = out.match(/serving (http:\/\/127\.0\.0\.1:\d+)\//);
      if (found) resolve({ child, url: found[1] });
    });
    child.on("exit", (code) => reject(new Error(`qm462-board ended (${code}) before serving: ${out}`)));
  });
}

const failures = [];
function check(name, fn) {
  try {
    fn();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures.push(name);
    console.log(`FAIL ${name}: ${error.message}`);
  }
}

const dir = mkdtempSync(path.join(tmpdir(), "qm462-page-"));
const store = path.join(dir, "results.sqlite");
let server;
let browser;
try {
  execFileSync(seed, [store, "runs"]);
  server = await startBoard(store);
  browser = await puppeteer().launch({
    executablePath: chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run"],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const problems = [];
  const dialogs = [];
  const elsewhere = [];
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warn") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("requestfailed", (r) => problems.push("failed " + r.url()));
  page.on("dialog", async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  page.on("request", (r) => { if (!r.url().startsWith(server.url)) elsewhere.push(r.url()); });

  await page.goto(server.url + "/", { waitUntil: "load" });
  await page.waitForSelector("body[data-loaded=true]", { timeout: 10000 });
  await page.waitForFunction(() => document.getElementById("link").textContent.startsWith("live"), { timeout: 5000 });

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
  check("the markup in a unit id stays text", () => { assert.equal(tile.scripts, 0); assert.deepEqual(dialogs, []); });
  check("the tile shows station, address, verdict in words and four channels", () => {
    assert.equal(tile.where, "bench-1 · 192.168.1.27");
    assert.equal(tile.verdict, "MEASURING");
    assert.equal(tile.cells, 4);
    assert.deepEqual(tile.bad, ["-71.0 ✗"]);  // channel 2 missed min-rssi
  });

  // The yield shown against qm462-results' own figures for today.
  const today = new Date();
  const since = today.toISOString().slice(0, 10);
  const cli = JSON.parse(execFileSync(results, ["--store", store, "--json", "yield", "--since", since]).toString());
  const percent = (share) => (share === null ? "–" : (share * 100).toFixed(1) + " %");
  const shown = await page.evaluate(() => Object.fromEntries(["runs", "units", "fpy", "final", "retests"]
    .map((k) => [k, document.getElementById("yield-" + k).textContent])));
  check("today's yield is qm462-results' yield", () => assert.deepEqual(shown, {
    runs: String(cli.total.runs), units: String(cli.total.units), fpy: percent(cli.total.first_pass_yield),
    final: percent(cli.total.final_yield), retests: String(cli.total.retests),
  }));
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

  for (const [width, height] of [[1280, 800], [1920, 1080]]) {
    await page.setViewport({ width, height });
    const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    check(`the page fits ${width}x${height} without sideways scrolling`, () => assert.ok(fits));
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(npmDir, `board-${width}x${height}.png`) });
  }
  check("no console errors, failed requests or dialogs", () => assert.deepEqual(problems, []));
  check("no request left the board", () => assert.deepEqual(elsewhere, []));
} catch (error) {
  failures.push("the run: " + (error.stack || error));
  console.log("FAIL " + (error.stack || error));
} finally {
  if (browser) await browser.close();
  if (server) server.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
if (failures.length) {
  console.log(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log("all checks passed");
