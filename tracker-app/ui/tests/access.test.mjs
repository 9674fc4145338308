// Keyboard and screen-reader use of the popover, and the contrast of its small text.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { calls, openPopover, startUi, waitForCalls, waitText } from "./harness.mjs";
import { ACME, CAPTURE, signedIn, signedOut } from "./fixtures.mjs";

let ui;
before(async () => {
  ui = await startUi();
});
afterEach(() => ui.closePages());
after(() => ui.close());

const popover = (fixtures, options) => openPopover(ui, fixtures, options);

// The computed outline of a control focused the way the keyboard does: after a key press,
// Chromium treats a programmatic focus as keyboard focus, so :focus-visible applies.
async function focusRingOf(page, selector) {
  await page.keyboard.press("Shift");
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    el.focus();
    const style = getComputedStyle(el);
    return {
      focused: document.activeElement === el && el.matches(":focus-visible"),
      style: style.outlineStyle,
      width: style.outlineWidth,
      color: style.outlineColor,
    };
  }, selector);
}

describe("keyboard", () => {
  test("every control shows a focus ring, the dark buttons included", async () => {
    const out = await popover(signedOut());
    const page = await popover(signedIn({ get_latest_capture: { result: CAPTURE } }));
    await page.fill("#memo-input", "Work");
    const rings = [];
    for (const [p, selector] of [
      [out, "#signin-btn"],
      [page, "#contract-select"],
      [page, "#memo-input"],
      [page, "#analyze-btn"],
      [page, "#start-stop-btn"],
      [page, "#settings-btn"],
      [page, "#ai-summary-toggle"],
      [page, "#capture-delete-btn"],
    ]) {
      rings.push([selector, await focusRingOf(p, selector)]);
    }
    for (const [selector, ring] of rings) {
      assert.equal(ring.focused, true, `${selector} takes focus`);
      assert.equal(ring.style, "solid", `${selector} ring`);
      assert.equal(ring.width, "2px", `${selector} ring width`);
      assert.equal(ring.color, "rgb(17, 123, 85)", `${selector} ring colour`);
    }
  });

  test("Enter in the memo starts a quorvel only when Start is enabled", async () => {
    const page = await popover(signedIn({ list_contracts: { result: [ACME] } }));
    await page.waitForFunction(() => document.getElementById("contract-select").value !== "");
    await page.focus("#memo-input");
    await page.keyboard.press("Enter");
    assert.deepEqual(await calls(page, "start_tracking"), [], "empty memo: nothing");
    await page.keyboard.type("Landing page");
    await page.keyboard.press("Enter");
    await waitText(page, "start-stop-btn", "End Quorvel");
    assert.equal((await calls(page, "start_tracking")).length, 1);
  });

  test("Escape puts the popover away", async () => {
    const page = await popover(signedIn());
    await page.focus("#memo-input");
    await page.keyboard.press("Escape");
    await waitForCalls(page, "hide_popover");
    assert.deepEqual(await calls(page, "hide_popover"), [{}]);
  });
});

describe("screen readers", () => {
  test("named controls", async () => {
    const page = await popover(signedIn({ list_contracts: { result: [ACME] } }));
    assert.equal(await page.getByRole("combobox", { name: "Contract" }).count(), 1);
    assert.equal(await page.getByRole("switch", { name: "AI summary" }).count(), 1);
    assert.equal(await page.getByRole("textbox", { name: "Memo" }).count(), 1);
    assert.equal(await page.getByRole("button", { name: "Auto-detect from screenshot" }).count(), 1);
  });

  test("status lines, notices and errors are announced", async () => {
    const page = await popover(signedIn());
    const roles = await page.evaluate(() => {
      const of = (selector) => [...document.querySelectorAll(selector)].map((el) => [el.id, el.getAttribute("role")]);
      return {
        errors: of(".error-line"),
        notices: of(".ended-notice, .signed-out-notice, .status-line, .capture-deleted-notice, #update-banner-note, #pending-line, #online, #proof-line"),
      };
    });
    assert.ok(roles.errors.length >= 6);
    for (const [id, role] of roles.errors) assert.equal(role, "alert", id);
    assert.ok(roles.notices.length >= 10);
    for (const [id, role] of roles.notices) assert.equal(role, "status", id);
  });
});

// WCAG contrast of an element's text against the solid background behind it.
function contrastOf(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    const rgb = (text) => text.match(/[\d.]+/g).map(Number);
    const luminance = ([r, g, b]) => {
      const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    let back = el;
    while (back && (rgb(getComputedStyle(back).backgroundColor)[3] ?? 1) === 0) back = back.parentElement;
    const a = luminance(rgb(getComputedStyle(el).color));
    const b = luminance(rgb(getComputedStyle(back).backgroundColor));
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  }, selector);
}

test("small text reaches 4.5:1", async () => {
  const page = await popover(
    signedIn({ list_contracts: { error: "network down" }, get_latest_capture: { result: CAPTURE } }),
  );
  await waitText(page, "contracts-error", "Failed to load contracts: network down");
  const out = await popover(signedOut());
  const ratios = [];
  for (const [p, selector] of [
    [page, "#pending-line"],
    [page, ".tile-label"],
    [page, "#contracts-error"],
    [page, "#proof-line"],
    [page, ".capture-time"],
    [out, ".signin-copy"],
    [out, "#site-link"],
  ]) {
    ratios.push([selector, await contrastOf(p, selector)]);
  }
  for (const [selector, ratio] of ratios) assert.ok(ratio >= 4.5, `${selector}: ${ratio.toFixed(2)}:1`);
});
