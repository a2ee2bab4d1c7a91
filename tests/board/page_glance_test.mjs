// The line at a glance, in Chromium: texts from units and benches stay in
// their place (isolated, their invisible characters shown, long ones cut),
// a unit id's \xNN escapes are found whatever their case; capability is
// the line's limit set, not that of one bench's latest run, and any of the
// period's sets can be picked.
//   node page_glance_test.mjs   (the environment names the programs; see CMakeLists.txt)

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { checkQuiet, checks, env, openPage, startBoard } from "./page_kit.mjs";

const seed = env("QM462_BOARD_SEED");
const { check, broke, done } = checks();
const dir = mkdtempSync(path.join(tmpdir(), "qm462-page-glance-"));
const store = path.join(dir, "results.sqlite");
const put = (...args) => execFileSync(seed, [store, ...args]);
let server;
let browser;

const RLO = "\u202E";
const tileOf = (address) => [...document.querySelectorAll("#tiles .tile")].find((t) => t.dataset.address === address);

try {
  put("run", "1", "QM462-\\xFF", "PASS");
  put("run", "2", "QM462-C2", "FAIL");
  put("run", "3", "QM462-C3", "PASS");
  put("run", "4", "QM462-ODD", "PASS", '{"channels":[{"min-rssi":-90}],"window":10}');
  put("unit", "1", "bench-" + RLO + "evil", "127.0.16.2", "QM462-" + RLO + "1234-LIVE", "PASS");
  put("unit", "2", "x".repeat(10000), "127.0.16.3", "QM462-LONG", "PASS");
  server = await startBoard(store);
  const opened = await openPage(server.url);
  browser = opened.browser;
  const { page, seen } = opened;
  await page.waitForFunction((a, b) => [a, b].every((x) => [...document.querySelectorAll("#tiles .tile")].some((t) => t.dataset.address === x)),
    { timeout: 5000 }, "127.0.16.2", "127.0.16.3");

  const texts = await page.evaluate((source) => {
    const tileOf = eval(source);
    const evil = tileOf("127.0.16.2");
    const long = tileOf("127.0.16.3");
    const where = evil.querySelector(".where");
    const longName = long.querySelector(".where bdi");
    return {
      raw: document.getElementById("tiles").textContent.includes("\u202E"),
      serial: evil.querySelector(".serial").textContent,
      where: where.textContent,
      isolated: [...where.querySelectorAll("bdi")].map((b) => getComputedStyle(b).unicodeBidi),
      pageWidth: document.documentElement.scrollWidth,
      window: window.innerWidth,
      longCut: getComputedStyle(longName).textOverflow,
      longWidth: longName.getBoundingClientRect().width,
      longTitle: longName.getAttribute("title")?.length,
      longFocusable: longName.tabIndex,
    };
  }, tileOf.toString());
  check("a U+202E in a unit id or a station is shown, not obeyed", () => {
    assert.equal(texts.raw, false);
    assert.equal(texts.serial, "QM462-⟨U+202E⟩1234-LIVE");
    assert.equal(texts.where, "bench-⟨U+202E⟩evil · 127.0.16.2");
  });
  check("station and address are each isolated from their neighbours", () => assert.deepEqual(texts.isolated, ["isolate", "isolate"]));
  check("a 10 kB station name is cut with an ellipsis, whole on hover and focus", () => {
    assert.ok(texts.pageWidth <= texts.window, `page ${texts.pageWidth} px wide in ${texts.window}`);
    assert.equal(texts.longCut, "ellipsis");
    assert.ok(texts.longWidth < 600, `${texts.longWidth}`);
    assert.equal(texts.longTitle, 10000);
    assert.equal(texts.longFocusable, 0);
  });
  await page.focus("#tiles .tile[data-address='127.0.16.3'] .where bdi");
  const focusedHeight = await page.evaluate(() => document.activeElement.getBoundingClientRect().height);
  check("a long text focused by keyboard shows whole", () => assert.ok(focusedHeight > 100, `${focusedHeight}`));

  await page.type("#serial", "qm462-\\xff".toUpperCase().replace("\\XFF", "\\xff"));
  await page.click("#unit-form button");
  const found = await page.waitForFunction(() => document.querySelectorAll("#unit-runs tbody tr").length > 0, { timeout: 3000 })
    .then(() => true, () => false);
  check("a unit id's \\xff finds the store's \\xFF", () => assert.ok(found));

  const capabilityShown = () => page.evaluate(() => ({
    summary: document.getElementById("capability-summary").textContent,
    sets: [...document.querySelectorAll("#capability-sets button")].map((b) => [b.getAttribute("aria-pressed"), b.textContent]),
    runs: document.querySelector("#capability-table tbody tr td:nth-child(3)")?.textContent,
  }));
  const line = await capabilityShown();
  check("capability shows the limit set of most runs and lists each set with its runs and limits", () => {
    assert.match(line.summary, /^limit set [0-9a-f]{12} · 3 run\(s\) · 2 limit sets/);
    assert.equal(line.runs, "3");
    assert.equal(line.sets.length, 2);
    assert.equal(line.sets[0][0], "true");
    assert.match(line.sets[0][1], / · 3 run\(s\) · the line's/);
    assert.deepEqual([line.sets[1][0], / · 1 run\(s\) · .*"min-rssi":-90/.test(line.sets[1][1])], ["false", true]);
  });
  await page.focus("#capability-sets button:nth-child(2)");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#capability-sets button:nth-child(2)")?.getAttribute("aria-pressed") === "true",
    { timeout: 3000 }).catch(() => {});
  const odd = await capabilityShown();
  check("another limit set picked shows its own figures", () => {
    assert.match(odd.summary, / · 1 run\(s\)/);
    assert.equal(odd.runs, "1");
  });

  checkQuiet(seen, check);
} catch (error) {
  broke(error);
} finally {
  if (browser) await browser.close();
  if (server) server.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
done();
