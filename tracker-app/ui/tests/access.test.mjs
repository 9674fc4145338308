// Keyboard and screen-reader use of the popover, and the contrast of its small text.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { calls, emit, openPopover, setFixture, startUi, waitForCalls, waitShown, waitText } from "./harness.mjs";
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

// The id of the focused element, or its tag when it has none ("BODY" when the focus was lost).
const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

// Waits until the focus is on #id and not on the page's body.
async function waitFocus(page, id) {
  await page
    .waitForFunction((i) => document.activeElement?.id === i, id)
    .catch(() => {});
  assert.equal(await focused(page), id);
}

describe("the focus follows what a key press shows", () => {
  test("Delete screenshot, Keep, and Delete both", async () => {
    const page = await popover(signedIn({ get_latest_capture: { result: CAPTURE } }));
    await waitShown(page, "capture-card");
    await page.focus("#capture-delete-btn");
    await page.keyboard.press("Enter");
    await waitShown(page, "capture-confirm");
    await waitFocus(page, "capture-keep");
    await page.keyboard.press("Enter");
    await waitShown(page, "capture-card");
    await waitFocus(page, "capture-delete-btn");

    await page.keyboard.press("Enter");
    await waitFocus(page, "capture-keep");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(page), "capture-delete-both");
    await page.keyboard.press("Enter");
    await waitShown(page, "capture-deleted-notice");
    await waitFocus(page, "memo-input");
  });

  // How the gate is left, and where the focus goes: back to the memo that raised it, or to
  // End Quorvel when the memo is disabled by the start.
  for (const [name, leave, expected] of [
    ["Continue passes it", ["Space", "Tab", "Enter"], "start-stop-btn"],
    ["Not now dismisses it", ["Tab", "Enter"], "memo-input"],
  ]) {
    test(`Enter in the memo raises the consent gate; ${name}`, async () => {
      const page = await popover(signedIn({ capture_attestation_needed: { result: true } }));
      await page.waitForFunction(() => document.getElementById("contract-select").value !== "");
      await page.focus("#memo-input");
      await page.keyboard.type("Landing page");
      await page.keyboard.press("Enter");
      await waitShown(page, "attestation");
      await waitFocus(page, "attestation-check");
      for (const key of leave) await page.keyboard.press(key);
      await waitShown(page, "attestation", false);
      await waitFocus(page, expected);
    });
  }

  test("Enter in the memo starts and moves to End Quorvel; Enter there ends and returns to the memo", async () => {
    const page = await popover(signedIn());
    await page.waitForFunction(() => document.getElementById("contract-select").value !== "");
    await page.focus("#memo-input");
    await page.keyboard.type("Landing page");
    await page.keyboard.press("Enter");
    await waitText(page, "start-stop-btn", "End Quorvel");
    await waitFocus(page, "start-stop-btn");
    await page.keyboard.press("Enter");
    await waitText(page, "start-stop-btn", "Start a Quorvel");
    await waitFocus(page, "memo-input");
  });

  test("sign-in: the focus goes from the sign-in button to Cancel and back, then into the tracker", async () => {
    const page = await popover(signedOut({ begin_browser_auth: { result: "https://example.test/auth" } }));
    await waitShown(page, "auth-idle");
    await page.focus("#signin-btn");
    await page.keyboard.press("Enter");
    await waitShown(page, "auth-waiting");
    await waitFocus(page, "auth-cancel-btn");
    await page.keyboard.press("Enter");
    await waitShown(page, "auth-idle");
    await waitFocus(page, "signin-btn");

    await page.keyboard.press("Enter");
    await waitFocus(page, "auth-cancel-btn");
    await setFixture(page, "check_session", { result: "session" });
    for (const [command, fixture] of Object.entries(signedIn())) await setFixture(page, command, fixture);
    await emit(page, "auth-completed", { ok: true });
    await waitShown(page, "auth-done");
    await waitFocus(page, "auth-done");
    await waitShown(page, "signed-in");
    await waitFocus(page, "memo-input");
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
    [page, "#capture-note"],
    [out, ".signin-copy"],
    [out, "#site-link"],
  ]) {
    ratios.push([selector, await contrastOf(p, selector)]);
  }
  for (const [selector, ratio] of ratios) assert.ok(ratio >= 4.5, `${selector}: ${ratio.toFixed(2)}:1`);
});
