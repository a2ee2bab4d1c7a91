// The line at a glance, in Chromium: texts from units and benches stay in
// their place (isolated, their invisible characters shown, long ones cut),
// a unit id's \xNN escapes are found whatever their case; capability is
// the line's limit set, not that of one bench's latest run, and any of the
// period's sets can be picked. A line of 64 units: at 1920x1080 the page
// takes the compact view, all 64 on the screen with fonts a wall can be
// read by, failing ones first and addresses in natural order, the counts
// adding up; at 1280x800 and 390x844 no element leaves its tile and every
// verdict is on the screen; units finished long ago are under "finished
// earlier"; a tile opens whole and leads to its unit's history. axe-core
// finds nothing serious on any of these views.
//   node page_glance_test.mjs   (the environment names the programs; see CMakeLists.txt)

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { accessibilityFaults, checkQuiet, checks, env, openPage, startBoard } from "./page_kit.mjs";

const shots = env("QM462_NPM_DIR");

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
  const opened = await openPage(server.url, { bypassCsp: true });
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
      longFocusable: long.tabIndex,
    };
  }, tileOf.toString());
  await page.screenshot({ path: path.join(shots, "glance-texts-1280x800.png") });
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
  await page.focus("#tiles .tile[data-address='127.0.16.3']");
  const focusedHeight = await page.evaluate(() => document.activeElement.querySelector(".where bdi").getBoundingClientRect().height);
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

  const faults = await accessibilityFaults(page);
  check("axe-core: nothing serious on a page of odd texts, a unit's runs and picked capability", () => assert.deepEqual(faults, []));
  checkQuiet(seen, check);
  await browser.close();
  browser = null;
  server.child.kill("SIGTERM");
  server = null;
  await checkLine();
} catch (error) {
  broke(error);
} finally {
  if (browser) await browser.close();
  if (server) server.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
done();

// Every element of every tile inside its tile (the live view), and what is out.
function outsideTiles() {
  const out = [];
  for (const tile of document.querySelectorAll("#tiles .tile")) {
    const box = tile.getBoundingClientRect();
    for (const inner of tile.querySelectorAll("*")) {
      const r = inner.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) {
        out.push(`${tile.dataset.address}: ${inner.tagName}.${inner.className} ${Math.round(r.left)}-${Math.round(r.right)} in ${Math.round(box.left)}-${Math.round(box.right)}`);
      }
    }
  }
  return out.slice(0, 5);
}

async function checkLine() {
  const lineDir = mkdtempSync(path.join(tmpdir(), "qm462-page-line-"));
  const lineStore = path.join(lineDir, "results.sqlite");
  const putLine = (...args) => execFileSync(seed, [lineStore, ...args]);
  let lineServer;
  let lineBrowser;
  try {
    putLine("line");
    putLine("unit", "900", "bench-9", "127.0.19.2", "QM462-NOON", "PASS", String(3 * 3600));
    putLine("unit", "901", "bench-9", "127.0.19.3", "QM462-NOON-FAIL", "FAIL", String(3 * 3600));
    lineServer = await startBoard(lineStore, "--retire-after", "2h");
    const opened = await openPage(lineServer.url, { bypassCsp: true });
    lineBrowser = opened.browser;
    const { page, seen } = opened;
    const views = [];
    const audit = async (name) => views.push([name, await accessibilityFaults(page)]);
    await page.waitForFunction(() => document.querySelectorAll("#tiles .tile").length === 64, { timeout: 5000 });

    await page.setViewport({ width: 1920, height: 1080 });
    await page.waitForFunction(() => document.body.classList.contains("compact"), { timeout: 3000 }).catch(() => {});
    const wall = await page.evaluate(() => {
      const tiles = [...document.querySelectorAll("#tiles .tile")];
      const size = (node) => node ? parseFloat(getComputedStyle(node).fontSize) : 0;
      const seenAll = tiles.every((t) => { const r = t.getBoundingClientRect(); return r.top >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth; });
      return {
        compact: document.body.classList.contains("compact"),
        scrolls: document.documentElement.scrollWidth > window.innerWidth,
        seenAll,
        verdictPx: Math.min(...tiles.map((t) => size(t.querySelector(".glance-verdict")))),
        textPx: Math.min(...tiles.flatMap((t) => [".glance-serial", ".glance-where", ...(t.querySelector(".glance-miss") ? [".glance-miss"] : [])]
          .map((c) => size(t.querySelector(c))))),
        order: tiles.map((t) => [t.querySelector(".glance-verdict").textContent, t.dataset.station, t.dataset.address]),
        counts: document.getElementById("line-counts").textContent,
        miss: tiles.map((t) => t.querySelector(".glance-miss")?.textContent).find((m) => m),
        missCut: tiles.some((t) => [...t.querySelectorAll(".glance-miss bdi, .glance-where .address, .glance-serial")].some((b) => b.scrollWidth > b.clientWidth + 1)),
        earlier: [...document.querySelectorAll("#earlier-tiles .tile")].map((t) => [t.dataset.address, t.querySelector(".verdict").textContent]),
        earlierShown: !document.getElementById("earlier").hidden,
      };
    });
    await page.screenshot({ path: path.join(shots, "glance-1920x1080.png") });
    await audit("compact 1920x1080");
    check("64 units at 1920x1080: the page takes the compact view, all on the screen without scrolling", () => {
      assert.deepEqual([wall.compact, wall.scrolls, wall.seenAll], [true, false, true]);
    });
    check("the compact view's fonts: verdicts at least 40 px, serial, place and first miss at least 24 px", () => {
      assert.ok(wall.verdictPx >= 40, `${wall.verdictPx}`);
      assert.ok(wall.textPx >= 24, `${wall.textPx}`);
      assert.equal(wall.missCut, false, "a serial, an address or a first miss cut");
      assert.match(wall.miss, /^ch1 SNR 30\.5 \+1 more$/);
    });
    const bad = new Set(["FAIL", "PROTOCOL FAULT", "UNASKED REPORTS", "SILENT", "ABANDONED", "UNREADABLE"]);
    const rank = wall.order.map(([verdict]) => (bad.has(verdict) ? 0 : 1));
    check("failing, faulty and silent units first, then by station and natural address order", () => {
      assert.ok(rank.includes(0));
      assert.deepEqual(rank, [...rank].sort());
      const rest = wall.order.filter(([verdict]) => !bad.has(verdict)).filter(([, station]) => station === "bench-1").map(([, , a]) => a);
      assert.deepEqual(rest.slice(0, 2), ["127.0.10.2", "127.0.10.10"].filter((a) => rest.includes(a)).slice(0, 2));
      const stations = wall.order.filter(([verdict]) => !bad.has(verdict)).map(([, s]) => s);
      assert.deepEqual(stations, [...stations].sort());
    });
    const parts = wall.counts.split(" · ");
    const total = Number(parts[0].match(/^(\d+) units$/)?.[1]);
    const sum = parts.slice(1).reduce((n, p) => n + Number(p.match(/^(\d+) /)[1]), 0);
    const words = new Set(["pass", "fail", "protocol fault", "unasked reports", "incomplete", "silent", "abandoned", "measuring", "unreadable"]);
    check("the head line counts 64 units in states that add up", () => {
      assert.equal(total, 64, wall.counts);
      assert.equal(sum, 64, wall.counts);
      assert.ok(parts.slice(1).every((p) => words.has(p.replace(/^\d+ /, ""))), wall.counts);
      assert.match(wall.counts, / · 5 fail · 1 protocol fault/);
    });
    check("units finished longer ago than --retire-after are under \"finished earlier\" with their verdicts", () => {
      assert.equal(wall.earlierShown, true);
      assert.deepEqual(wall.earlier.sort(), [["127.0.19.2", "PASS"], ["127.0.19.3", "FAIL"]]);
    });

    // A tile opens whole (Enter), and leads to its unit's history (Space on its button).
    await page.focus("#tiles .tile");
    await page.keyboard.press("Enter");
    const whole = await page.waitForFunction(() => document.querySelector("#opened .tile table.channels")?.getBoundingClientRect().height > 0,
      { timeout: 2000 }).then(() => true, () => false);
    await page.screenshot({ path: path.join(shots, "glance-opened.png") });
    await audit("a unit's full tile opened");
    check("Enter on a compact tile opens the unit's full tile", () => assert.ok(whole));
    const serial = await page.evaluate(() => document.querySelector("#opened .serial").textContent);
    await page.focus("#opened .history");
    await page.keyboard.press("Space");
    const history = await page.waitForFunction((s) => document.getElementById("serial").value === s && document.getElementById("unit-summary").textContent.endsWith(s),
      { timeout: 3000 }, serial).then(() => true, () => false);
    check("the full tile leads to its unit's history (Space)", () => assert.ok(history));
    await page.click("#unit-runs tbody tr").catch(() => {});
    await page.waitForFunction(() => document.querySelectorAll("#run-channels tbody tr").length > 0, { timeout: 3000 }).catch(() => {});
    await audit("a unit's history and a run");

    // The viewer switches back to full tiles: at 1280x800 no element out of its tile.
    await page.click("#layout");
    for (const [width, height, name] of [[1280, 800, "full"], [1920, 1080, "full"]]) {
      await page.setViewport({ width, height });
      await page.evaluate(() => window.scrollTo(0, 0));
      const out = await page.evaluate(outsideTiles);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      await page.screenshot({ path: path.join(shots, `glance-${name}-${width}x${height}.png`) });
      await audit(`${name} ${width}x${height}`);
      check(`full tiles at ${width}x${height}: every element inside its tile, no sideways scrolling`, () => {
        assert.deepEqual(out, []);
        assert.ok(wide <= 0, `${wide} px too wide`);
      });
    }
    // A full tile leads to its unit's history: Enter, and Space as well.
    const historyBy = async (key, address) => {
      await page.evaluate(() => { document.getElementById("serial").value = ""; });
      await page.focus(`#tiles .tile[data-address="${address}"][data-station="bench-1"]`);
      await page.keyboard.press(key);
      return page.waitForFunction((a) => document.getElementById("unit-summary").textContent.includes("QM462-L") &&
        document.getElementById("serial").value !== "", { timeout: 3000 }, address).then(() => page.evaluate(() => document.getElementById("serial").value), () => null);
    };
    const byEnter = await historyBy("Enter", "127.0.10.2");
    const bySpace = await historyBy("Space", "127.0.10.10");
    check("a full tile leads to its unit's history on Enter and on Space", () => assert.deepEqual([byEnter, bySpace], ["QM462-L1000", "QM462-L1008"]));
    const fullClicked = await page.evaluate(() => document.body.classList.contains("compact"));
    check("the viewer's choice of full tiles stays", () => assert.equal(fullClicked, false));
    await page.click("#layout");
    await page.setViewport({ width: 1280, height: 800 });
    const compactOut = await page.evaluate(outsideTiles);
    await page.screenshot({ path: path.join(shots, "glance-compact-1280x800.png") });
    check("compact tiles at 1280x800: every element inside its tile", () => assert.deepEqual(compactOut, []));

    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 1 });
    // A phone widens its layout to the widest content (then shrinks it all): measured against its 390 px.
    const phone = await page.evaluate(() => ({
      wide: Math.max(document.documentElement.scrollWidth, window.innerWidth) - 390,
      off: [...document.querySelectorAll("#tiles .tile")].map((t) => t.querySelector(document.body.classList.contains("compact") ? ".glance-verdict" : ".tile-head .verdict"))
        .filter((v) => { const r = v.getBoundingClientRect(); return r.width === 0 || r.left < 0 || r.right > 390; }).length,
      tilesOff: [...document.querySelectorAll("#tiles .tile")].filter((t) => t.getBoundingClientRect().right > 390).length,
    }));
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(shots, "glance-390x844.png") });
    await audit("phone 390x844");
    for (const [name, faults] of views) check(`axe-core: nothing serious on the ${name} view`, () => assert.deepEqual(faults, []));
    check("on a 390x844 phone every verdict is on the screen, no sideways scrolling", () => {
      assert.ok(phone.wide <= 0, `${phone.wide} px too wide`);
      assert.deepEqual([phone.off, phone.tilesOff], [0, 0]);
    });
    checkQuiet(seen, check);
  } finally {
    if (lineBrowser) await lineBrowser.close();
    if (lineServer) lineServer.child.kill("SIGTERM");
    rmSync(lineDir, { recursive: true, force: true });
  }
}
