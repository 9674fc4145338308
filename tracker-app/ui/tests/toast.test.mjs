// The screenshot notice page: texts from the query, set as text, and the muted tone.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { screenshot, startUi, text } from "./harness.mjs";

let ui;
before(async () => {
  ui = await startUi();
});
afterEach(() => ui.closePages());
after(() => ui.close());

const toast = (query, height = 78) => ui.open(`/toast.html${query}`, {}, { viewport: { width: 272, height } });

for (const { name, query, title, sub, muted } of [
  { name: "defaults", query: "", title: "Screenshot taken", sub: "Saved to your proof", muted: false },
  { name: "empty values keep the defaults", query: "?title=&sub=&tone=ok", title: "Screenshot taken", sub: "Saved to your proof", muted: false },
  {
    name: "spaces, ampersand and markup arrive as text",
    query: "?title=Screenshot%20postponed&sub=%3Cb%3EQ%26A%3C%2Fb%3E%20is%20in%20front.&tone=muted",
    title: "Screenshot postponed",
    sub: "<b>Q&A</b> is in front.",
    muted: true,
  },
  {
    name: "a fixed phrase at the start of the subtitle takes a capital",
    query: `?title=Screenshot%20postponed&sub=${encodeURIComponent("an app we could not identify is in front. Trying again in a minute. Your time still counts.")}&tone=muted`,
    title: "Screenshot postponed",
    sub: "An app we could not identify is in front. Trying again in a minute. Your time still counts.",
    muted: true,
  },
  {
    name: "an application's own name keeps its small letter",
    query: `?title=Screenshot%20postponed&sub=${encodeURIComponent("gedit is in front. Trying again in a minute. Your time still counts.")}&tone=muted`,
    title: "Screenshot postponed",
    sub: "gedit is in front. Trying again in a minute. Your time still counts.",
    muted: true,
  },
]) {
  test(name, async () => {
    const page = await toast(query);
    await page.waitForLoadState("load");
    assert.equal(await text(page, "toast-title"), title);
    assert.equal(await page.title(), title);
    assert.equal(await text(page, "toast-sub"), sub);
    assert.equal(await page.evaluate(() => document.querySelectorAll(".toast-sub *").length), 0);
    assert.equal(await page.evaluate(() => document.body.classList.contains("toast-muted")), muted);
  });
}

test("the muted tone greys the badge", async () => {
  const colours = async (tone) => {
    const page = await toast(`?tone=${tone}`);
    await page.waitForLoadState("load");
    return page.evaluate(() => [
      getComputedStyle(document.querySelector(".toast-badge")).backgroundColor,
      getComputedStyle(document.querySelector(".toast-badge rect")).stroke,
    ]);
  };
  assert.deepEqual(await colours("ok"), ["rgb(227, 242, 235)", "rgb(23, 166, 115)"]);
  assert.deepEqual(await colours("muted"), ["rgb(221, 222, 216)", "rgb(138, 140, 132)"]);
});

test("screenshots", async () => {
  const taken = await toast("");
  await taken.waitForLoadState("load");
  await screenshot(taken, "toast-taken");
  const postponed = await toast(
    "?title=Screenshot%20postponed&sub=Banking%20is%20in%20front.%20Trying%20again%20in%20a%20minute.%20Your%20time%20still%20counts.&tone=muted",
    110,
  );
  await postponed.waitForLoadState("load");
  await screenshot(postponed, "toast-postponed");
});
