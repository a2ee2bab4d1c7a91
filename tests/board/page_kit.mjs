// What the page tests share: the programs from the environment, the board
// started on a free port, Chromium with an eye on the console, named checks,
// the yield shown against qm462-results' own, and the page's fit.

import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";

export function env(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// Chromium, headless, with a page whose console errors, failed requests,
// dialogs and requests that leave the board are kept.
// bypassCsp: for a test that injects its own scripts (axe-core), never served by the board.
export async function openPage(boardUrl, { bypassCsp = false } = {}) {
  const npmDir = env("QM462_NPM_DIR");
  if (!existsSync(path.join(npmDir, "node_modules", "puppeteer-core"))) {
    throw new Error(`puppeteer-core is not installed in ${npmDir}: run scripts/install-deps.sh`);
  }
  const puppeteer = createRequire(path.join(npmDir, "package.json"))("puppeteer-core");
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run"],
  });
  const page = await browser.newPage();
  await page.setBypassCSP(bypassCsp);
  await page.setViewport({ width: 1280, height: 800 });
  const seen = { problems: [], dialogs: [], elsewhere: [] };
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warn") seen.problems.push(m.text()); });
  page.on("pageerror", (e) => seen.problems.push(String(e)));
  page.on("requestfailed", (r) => seen.problems.push("failed " + r.url()));
  page.on("dialog", async (d) => { seen.dialogs.push(d.message()); await d.dismiss(); });
  page.on("request", (r) => { if (!r.url().startsWith(boardUrl)) seen.elsewhere.push(r.url()); });
  await page.goto(boardUrl + "/", { waitUntil: "load" });
  await page.waitForSelector("body[data-loaded=true]", { timeout: 20000 });
  await page.waitForFunction(() => document.getElementById("link").textContent.startsWith("live"), { timeout: 10000 });
  return { browser, page, seen };
}

// Resolves once the child printed a line that matches; rejects if it ends first.
export function waitForLine(child, name, pattern, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${name} printed no ${pattern} in ${timeoutMs} ms: ${out}`)), timeoutMs);
    const onData = (chunk) => {
      out += chunk;
      const found = out.match(pattern);
      if (found) {
        clearTimeout(timer);
        child.stdout.off("data", onData);
        resolve(found);
      }
    };
    child.stdout.on("data", onData);
    child.once("exit", (code, signal) => reject(new Error(`${name} ended (${code ?? signal}): ${out}`)));
  });
}

// The board on a free port of loopback; `url` once it says where.
export async function startBoard(store, ...options) {
  const child = spawn(env("QM462_BOARD"), ["--store", store, "--listen", "127.0.0.1:0", ...options], { stdio: ["ignore", "pipe", "inherit"] });
  const found = await waitForLine(child, "qm462-board", /serving (http:\/\/127\.0\.0\.1:\d+)\//);
  return { child, url: found[1] };
}

export function results(store, ...args) {
  return execFileSync(env("QM462_RESULTS"), ["--store", store, ...args]).toString();
}

// Named checks: each prints ok or FAIL; `done` ends the process, not 0 when any failed.
export function checks() {
  const failures = [];
  return {
    check(name, fn) {
      try {
        fn();
        console.log(`ok   ${name}`);
      } catch (error) {
        failures.push(name);
        console.log(`FAIL ${name}: ${error.message}`);
      }
    },
    broke(error) {
      failures.push("the run: " + (error.stack || error));
      console.log("FAIL " + (error.stack || error));
    },
    done() {
      if (failures.length) {
        console.log(`${failures.length} check(s) failed`);
        process.exit(1);
      }
      console.log("all checks passed");
    },
  };
}

// Today's yield as the page shows it and as qm462-results words it.
export async function checkYield(page, store, check) {
  const since = new Date().toISOString().slice(0, 10);
  const cli = JSON.parse(results(store, "--json", "yield", "--since", since));
  const percent = (share) => (share === null ? "–" : (share * 100).toFixed(1) + " %");
  const shown = await page.evaluate(() => Object.fromEntries(["runs", "units", "fpy", "final", "retests", "first-in-test", "in-test"]
    .map((k) => [k, document.getElementById("yield-" + k).textContent])));
  check("today's yield is qm462-results' yield", () => assert.deepEqual(shown, {
    runs: String(cli.total.runs), units: String(cli.total.units), fpy: percent(cli.total.first_pass_yield),
    final: percent(cli.total.final_yield), retests: String(cli.total.retests),
    "first-in-test": String(cli.total.first_run_in_test), "in-test": String(cli.total.in_test),
  }));
  return cli;
}

// The page fits both screens without sideways scrolling; a picture of each.
export async function checkFits(page, check, name) {
  for (const [width, height] of [[1280, 800], [1920, 1080]]) {
    await page.setViewport({ width, height });
    const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    check(`the page fits ${width}x${height} without sideways scrolling`, () => assert.ok(fits));
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(env("QM462_NPM_DIR"), `${name}-${width}x${height}.png`) });
  }
}

export function checkQuiet(seen, check) {
  check("no console errors, failed requests or dialogs", () => assert.deepEqual(seen.problems, []));
  check("no dialog opened", () => assert.deepEqual(seen.dialogs, []));
  check("no request left the board", () => assert.deepEqual(seen.elsewhere, []));
}

// axe-core's serious and critical violations of the page as it is now, and
// any empty heading; every rule on.
export async function accessibilityFaults(page) {
  const source = readFileSync(path.join(env("QM462_NPM_DIR"), "node_modules", "axe-core", "axe.min.js"), "utf8");
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ content: source });
  const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] })).violations
    .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length, first: v.nodes[0]?.target.join(" ") })));
  return violations.filter((v) => v.impact === "serious" || v.impact === "critical" || v.id === "empty-heading")
    .map((v) => `${v.id} (${v.impact}, ${v.nodes} node(s), first ${v.first})`);
}
