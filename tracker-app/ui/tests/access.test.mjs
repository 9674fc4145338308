// Keyboard and screen-reader use of the popover, and the contrast of its small text.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  accessFaults,
  calls,
  emit,
  openPopover,
  setFixture,
  settle,
  startUi,
  waitForCalls,
  waitShown,
  waitText,
} from "./harness.mjs";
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

  test("Enter on analyze waits in the memo, then End Quorvel takes the focus from the disabled memo", async () => {
    const page = await popover(signedIn({ summarize_current_screen: { defer: true } }));
    await page.waitForFunction(() => document.getElementById("contract-select").value !== "");
    await page.focus("#analyze-btn");
    await page.keyboard.press("Enter");
    await waitForCalls(page, "summarize_current_screen");
    await waitFocus(page, "memo-input");
    await settle(page, "summarize_current_screen", { result: "Editing the landing page" });
    await waitText(page, "start-stop-btn", "End Quorvel");
    await waitFocus(page, "start-stop-btn");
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

// Each state the views show, reached as a user reaches it; axe-core checks every one, beside the
// last state of every other test (checked as its pages close).
describe("axe-core finds nothing", () => {
  const ready = async (fixtures) => {
    const page = await popover(signedIn(fixtures));
    await page.waitForFunction(() => document.getElementById("contract-select").value !== "");
    await page.fill("#memo-input", "Landing page");
    return page;
  };
  const UPDATE = { version: "0.3.0", notes: "Faster uploads" };
  for (const [name, reach] of [
    [
      "signed out: waiting, with the superseded notice",
      async () => {
        const page = await popover(signedOut({ begin_browser_auth: { result: "https://example.test/a" } }));
        await emit(page, "session-superseded", { reason: "superseded" });
        await waitShown(page, "superseded-notice");
        await page.click("#signin-btn");
        await waitShown(page, "auth-waiting");
        return page;
      },
    ],
    [
      "signed out: authorized",
      async () => {
        const page = await popover(signedOut());
        await emit(page, "auth-completed", { ok: true });
        await waitShown(page, "auth-done");
        return page;
      },
    ],
    [
      "signed out: a failed sign-in with the expired notice",
      async () => {
        const page = await popover(signedOut({ begin_browser_auth: { error: "The browser could not be opened." } }));
        await emit(page, "session-superseded", { reason: "expired" });
        await page.click("#signin-btn");
        await waitText(page, "auth-error", "The browser could not be opened.");
        return page;
      },
    ],
    [
      "the consent gate with its error",
      async () => {
        const page = await ready({
          capture_attestation_needed: { result: true },
          record_capture_attestation: { error: "consent service unavailable" },
        });
        await page.click("#start-stop-btn");
        await page.check("#attestation-check");
        await page.click("#attestation-continue");
        await waitText(page, "attestation-error", "Consent service unavailable.");
        return page;
      },
    ],
    [
      "tracking with an update waiting, the permission panel, idle and the weekly limit",
      async () => {
        const page = await ready({
          pending_update: { result: UPDATE },
          check_permissions: { result: { screen_recording: false } },
          get_latest_capture: { result: CAPTURE },
        });
        await page.click("#start-stop-btn");
        await waitText(page, "start-stop-btn", "End Quorvel");
        const idleSince = new Date(Date.now() - 120_000).toISOString();
        await emit(page, "sync-status", { idleSince, weeklyLimitReached: true });
        await waitShown(page, "weekly-limit-notice");
        await waitShown(page, "permission-panel");
        return page;
      },
    ],
    [
      "the ended notice, offline, and the errors of the contracts, the switch and analyze",
      async () => {
        const page = await popover(
          signedIn({
            list_contracts: [{ result: [ACME] }, { error: "could not reach the server" }],
            get_status: { error: "offline" },
            set_ai_summary_enabled: { error: "could not reach the server" },
            summarize_current_screen: { error: "The model is busy." },
          }),
        );
        await page.waitForFunction(() => document.getElementById("contract-select").value !== "");
        await page.click("#analyze-btn");
        await waitText(page, "analyze-error", "Couldn't analyze the screen: The model is busy.");
        await page.click("#ai-summary-toggle");
        await waitShown(page, "ai-toggle-error");
        await emit(page, "tracking-ended", { reason: "idle", idleMinutes: 5 });
        await waitShown(page, "idle-ended-notice");
        await emit(page, "window-shown");
        await waitText(page, "contracts-error", "Failed to load contracts: could not reach the server");
        await waitText(page, "online-label", "Offline");
        return page;
      },
    ],
    [
      "the delete confirmation with its error",
      async () => {
        const page = await popover(
          signedIn({ get_latest_capture: { result: CAPTURE }, delete_latest_capture: { error: "upload in progress" } }),
        );
        await waitShown(page, "capture-card");
        await page.click("#capture-delete-btn");
        await page.click("#capture-delete-both");
        await waitText(page, "capture-confirm-error", "Upload in progress.");
        return page;
      },
    ],
    [
      "the deleted notice and an update that failed to install",
      async () => {
        const page = await popover(
          signedIn({
            get_latest_capture: [{ result: CAPTURE }, { result: null }],
            pending_update: { result: UPDATE },
            install_update: { error: "The update could not be verified." },
          }),
        );
        await waitShown(page, "capture-card");
        await page.click("#capture-delete-btn");
        await page.click("#capture-delete-both");
        await waitShown(page, "capture-deleted-notice");
        await page.click("#update-install-btn");
        await waitText(page, "update-banner-note", "The update could not be verified.");
        return page;
      },
    ],
    [
      "settings: the unreadable list, a refused threshold and an update on offer",
      async () => {
        const page = await ui.open("/settings.html", {
          get_settings: { result: { idle_threshold_minutes: 10, launch_at_login: false, excluded_apps: [] } },
          exclusions_readable: { result: false },
          list_running_apps: { result: ["Terminal"] },
          app_version: { result: "0.2.3" },
          front_app_known: { result: false },
          save_settings: { error: "idle_threshold_minutes must be from 1 to 60" },
          check_for_update: { result: { version: "0.3.0" } },
        });
        await page.waitForSelector("#excluded-list li.unreadable");
        await page.click("#save-btn");
        await waitText(page, "idle-threshold-error", "Enter a whole number of minutes from 1 to 60.");
        await page.click("#check-update-btn");
        await page.waitForFunction(() => document.getElementById("update-status").textContent.startsWith("Version"));
        return page;
      },
    ],
    [
      "settings: a list that could not be saved",
      async () => {
        const page = await ui.open("/settings.html", {
          get_settings: { result: { idle_threshold_minutes: 10, launch_at_login: true, excluded_apps: ["Slack"] } },
          list_running_apps: { result: ["Terminal"] },
          save_settings: { error: "Is a directory" },
        });
        await page.waitForSelector("#excluded-list .link-button");
        await page.click("#excluded-add");
        const sentence = "Could not save this list: settings.json is a folder instead of a file.";
        await waitText(page, "excluded-status", sentence);
        return page;
      },
    ],
    [
      "the muted notice",
      async () => {
        const query = "?title=Screenshot%20withheld&sub=An%20excluded%20app%20was%20in%20front.&tone=muted";
        const page = await ui.open(`/toast.html${query}`, {}, { viewport: { width: 272, height: 96 } });
        await page.waitForLoadState("load");
        return page;
      },
    ],
  ]) {
    test(name, async () => {
      const page = await reach();
      assert.deepEqual(await accessFaults(page), []);
    });
  }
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
