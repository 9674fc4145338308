// The work diary of a running quorvel-portal in headless Chromium, as the contractor and as an
// invited client: layout on a desktop and a phone, the keyboard path through the screenshot
// dialog, axe-core, and the CSV download. Started by diary_browser_test, which seeds the
// database and passes the portal's URL and the two sessions' tokens.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { join } from "node:path";
import { chromium } from "playwright-core";

const require = createRequire(import.meta.url);
const AXE = require.resolve("axe-core/axe.min.js");
const BASE = process.env.PORTAL_URL;
const CONTRACT = process.env.DIARY_CONTRACT;
const ARTIFACTS = process.env.DIARY_ARTIFACTS || "/tmp/quorvel-diary-artifacts";
const TOKENS = { contractor: process.env.TOKEN_CONTRACTOR, client: process.env.TOKEN_CLIENT };

let browser;
before(async () => {
  assert.ok(BASE && CONTRACT && TOKENS.contractor && TOKENS.client, "the driver passes the portal and tokens");
  await mkdir(ARTIFACTS, { recursive: true });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    chromiumSandbox: process.getuid?.() !== 0,
  });
});
after(() => browser?.close());

// A page signed in as `who` (or signed out), in a viewport; the page's own CSP is bypassed
// only so that axe-core can be injected.
async function open(who, path, viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ viewport, bypassCSP: true, acceptDownloads: true, timezoneId: "America/New_York" });
  if (who) {
    await context.addCookies([{ name: "quorvel_diary_session", value: TOKENS[who], url: BASE, httpOnly: true, secure: true, sameSite: "Lax" }]);
  }
  const page = await context.newPage();
  const response = await page.goto(BASE + path);
  return { page, response, context };
}

async function axeViolations(page) {
  await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

async function shot(page, name) {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
}

const week = `/portal/contracts/${CONTRACT}`;

describe("the contractor's week", () => {
  test("six cells an hour in one row, every mark, no axe violation", async () => {
    const { page, response, context } = await open("contractor", week);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()["cache-control"], "no-store");
    await shot(page, "contractor-week-desktop");
    const rows = await page.$$eval("li.hour", (hours) =>
      hours.map((h) => [...h.querySelectorAll("ol.cells > li")].map((c) => Math.round(c.getBoundingClientRect().top))));
    assert.equal(rows.length, 4);
    for (const tops of rows) {
      assert.equal(tops.length, 6);
      assert.equal(new Set(tops).size, 1, "an hour's six cells share one row");
    }
    for (const mark of ["li.c.deleted", "li.c.withheld", "li.c.missing", "li.c.over", "li.c.manual"]) {
      assert.ok((await page.$$(mark)).length > 0, mark);
    }
    assert.deepEqual(await axeViolations(page), []);
    await context.close();
  });

  test("clock times are the reader's, days stay those of the totals", async () => {
    const { page, context } = await open("contractor", week);
    const first = await page.$eval("li.hour h4 time", (t) => ({ text: t.textContent, at: t.dateTime }));
    // The reader is in New York: 09:00 UTC on a January Monday is 04:00 there.
    assert.equal(first.at.slice(11, 16), "09:00");
    assert.match(first.text, /^0?4:00/);
    const cellTime = await page.$eval("li.hour li.c button b", (b) => b.textContent);
    assert.match(cellTime, /^0?4:00/);
    await context.close();
  });

  test("the keyboard opens a screenshot, walks to the next and previous cell, and closes", async () => {
    const { page, context } = await open("contractor", week);
    const firstCell = page.locator("li.c button").first();
    await firstCell.focus();
    await page.keyboard.press("Enter");
    const dialog = page.locator("dialog#viewer");
    await dialog.waitFor({ state: "visible" });
    const title = page.locator("#viewer-t");
    const t0 = await title.textContent();
    await page.keyboard.press("ArrowRight");
    const t1 = await title.textContent();
    assert.notEqual(t1, t0, "the next cell is shown");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await title.textContent(), t0, "and back");
    assert.ok(await page.evaluate(() => document.getElementById("viewer").contains(document.activeElement)), "focus stays in the dialog");
    assert.equal(await page.locator("#viewer-delete").isVisible(), true, "the contractor may delete this week's capture");
    await shot(page, "contractor-dialog");
    assert.deepEqual(await axeViolations(page), []);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    assert.ok(await firstCell.evaluate((el) => el === document.activeElement), "focus returns to the cell");
    await context.close();
  });

  test("readable on a phone: nothing wider than the screen", async () => {
    const { page, context } = await open("contractor", week, { width: 390, height: 844 });
    const widths = await page.evaluate(() => ({ doc: document.documentElement.scrollWidth, view: window.innerWidth }));
    assert.ok(widths.doc <= widths.view, `page ${widths.doc}px in a ${widths.view}px screen`);
    await shot(page, "contractor-week-phone");
    assert.deepEqual(await axeViolations(page), []);
    await context.close();
  });

  test("the CSV download has a line per block and the week's totals", async () => {
    const { page, context } = await open("contractor", week);
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("text=Download CSV")]);
    const path = join(ARTIFACTS, "diary.csv");
    await download.saveAs(path);
    const lines = (await readFile(path, "utf8")).trim().split("\r\n");
    assert.equal(lines[0].split(",")[0], "row");
    assert.equal(lines.filter((l) => l.startsWith("block,")).length, 21);
    assert.match(lines.at(-1), /^week,\d{4}-W\d\d,,11700,7200,4500,120\.00,/);
    await context.close();
  });

  test("the contracts list", async () => {
    const { page, context } = await open("contractor", "/portal/contracts");
    // The two seeded here and the two the test backend gives every contractor A.
    assert.equal(await page.locator("table.contracts tbody tr").count(), 4);
    await shot(page, "contractor-contracts");
    assert.deepEqual(await axeViolations(page), []);
    await context.close();
  });
});

describe("the invited client", () => {
  test("reads the shared diary without delete or invite", async () => {
    const { page, response, context } = await open("client", week);
    assert.equal(response.status(), 200);
    assert.equal(await page.locator("form.invite").count(), 0);
    await page.locator("li.c button").first().click();
    await page.locator("dialog#viewer").waitFor({ state: "visible" });
    assert.equal(await page.locator("#viewer-delete").count(), 0);
    await page.keyboard.press("Escape");
    await shot(page, "client-week");
    assert.deepEqual(await axeViolations(page), []);
    await context.close();
  });

  test("sees only that contract in the list, and a clear page elsewhere", async () => {
    const { page, context } = await open("client", "/portal/contracts");
    assert.equal(await page.locator("table.contracts tbody tr").count(), 1);
    await context.close();
    const other = await open("client", `/portal/contracts/d0000000-0000-4000-8000-0000000000d2`);
    assert.equal(other.response.status(), 404);
    assert.equal(await other.page.locator("h1").textContent(), "Not invited");
    assert.deepEqual(await axeViolations(other.page), []);
    await shot(other.page, "client-not-invited");
    await other.context.close();
  });
});

describe("error pages", () => {
  for (const [name, who, path, status, heading] of [
    ["signed out", null, "/portal/contracts", 401, "Signed out"],
    ["no such week", "contractor", `${week}?week=2027-W99`, 404, "No such week"],
  ]) {
    test(name, async () => {
      const { page, response, context } = await open(who, path);
      assert.equal(response.status(), status);
      assert.equal(await page.locator("h1").textContent(), heading);
      assert.deepEqual(await axeViolations(page), []);
      await shot(page, `error-${name.replaceAll(" ", "-")}`);
      await context.close();
    });
  }
});
