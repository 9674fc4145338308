// The popover page with the fake bridge: sign-in, contracts, tracking, dashboard, capture card,
// update banner and window sizing.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  calls,
  emit,
  isShown,
  openPopover,
  screenshot,
  setFixture,
  settle,
  startUi,
  text,
  waitForCalls,
  waitShown,
  waitText,
} from "./harness.mjs";
import { ACME, BETA, CAPTURE, signedIn, signedOut } from "./fixtures.mjs";

let ui;
before(async () => {
  ui = await startUi();
});
afterEach(() => ui.closePages());
after(() => ui.close());

const popover = (fixtures, options) => openPopover(ui, fixtures, options);

async function readyToStart(fixtures, options) {
  const page = await popover(signedIn(fixtures), options);
  await page.waitForFunction(() => document.getElementById("contract-select").value !== "");
  await page.fill("#memo-input", "Landing page");
  return page;
}

async function startTracking(page) {
  await page.click("#start-stop-btn");
  await waitText(page, "start-stop-btn", "End Quorvel");
}

describe("view refresh", () => {
  for (const { name, fixtures, shown, hidden } of [
    { name: "signed out", fixtures: signedOut(), shown: ["signed-out", "auth-idle"], hidden: ["signed-in"] },
    { name: "signed in", fixtures: signedIn(), shown: ["signed-in"], hidden: ["signed-out"] },
  ]) {
    test(name, async () => {
      const page = await popover(fixtures);
      for (const id of shown) assert.equal(await isShown(page, id), true, `${id} shown`);
      for (const id of hidden) assert.equal(await isShown(page, id), false, `${id} hidden`);
      assert.equal(await isShown(page, "auth-waiting"), false);
      assert.equal(await isShown(page, "auth-done"), false);
      if (name === "signed in") {
        assert.deepEqual(await calls(page, "get_status"), [{ contractId: ACME.id }]);
        await waitForCalls(page, "get_latest_capture");
      }
      assert.deepEqual(page.errors, []);
    });
  }

  test("the signed-out notices do not survive a sign-in", async () => {
    const page = await popover(signedIn());
    await setFixture(page, "check_session", { result: null });
    await emit(page, "session-superseded", { reason: "superseded" });
    await waitShown(page, "superseded-notice");
    assert.equal(await isShown(page, "signed-out"), true);
    await setFixture(page, "check_session", { result: "session" });
    await emit(page, "window-shown");
    await waitShown(page, "signed-in");
    assert.equal(await isShown(page, "superseded-notice"), false);
    assert.equal(await isShown(page, "session-expired-notice"), false);
    assert.equal((await calls(page, "pending_update")).length, 2, "window-shown re-reads the update");
  });
});

describe("sign-in", () => {
  test("phases: waiting, cancel, done then refresh", async () => {
    const page = await popover(
      signedOut({ begin_browser_auth: { result: "http://127.0.0.1:9/portal/authorize?state=abc" } }),
      { clock: true },
    );
    await page.click("#signin-btn");
    await waitShown(page, "auth-waiting");
    assert.deepEqual(await calls(page, "open_url"), [{ url: "http://127.0.0.1:9/portal/authorize?state=abc" }]);
    assert.equal(await text(page, "auth-waiting-hint"), "Complete sign-in at quorvel.app, then return here.");
    assert.equal(await isShown(page, "auth-idle"), false);

    await page.click("#auth-cancel-btn");
    await waitShown(page, "auth-idle");
    assert.equal((await calls(page, "cancel_browser_auth")).length, 1);

    await setFixture(page, "check_session", { result: "session" });
    await emit(page, "auth-completed", { ok: true, error: null });
    await waitShown(page, "auth-done");
    assert.equal(await isShown(page, "auth-idle"), false);
    assert.equal((await calls(page, "check_session")).length, 1, "no refresh before 900 ms");
    await page.clock.runFor(900);
    await waitShown(page, "signed-in");
  });

  test("a failed sign-in shows the fixed sentence, not the error", async () => {
    const page = await popover(signedOut());
    await emit(page, "auth-completed", { ok: false, error: "state mismatch" });
    await waitText(page, "auth-error", "Authorization failed. Please try again.");
    assert.equal(await isShown(page, "auth-idle"), true);
  });

  // The error text is shown as a sentence: a capital first letter and a full stop.
  for (const [failing, error, shown] of [
    ["begin_browser_auth", "Sign-in is already in progress.", "Sign-in is already in progress."],
    ["open_url", "the default browser could not open the URL", "The default browser could not open the URL."],
    ["open_url", "only http and https URLs can be opened", "Only http and https URLs can be opened."],
  ]) {
    test(`${failing} failing with "${error}" shows its text and returns to idle`, async () => {
      const page = await popover(signedOut({ begin_browser_auth: { result: "http://x/" }, [failing]: { error } }));
      await page.click("#signin-btn");
      await waitText(page, "auth-error", shown);
      assert.equal(await isShown(page, "auth-idle"), true);
      assert.equal(await isShown(page, "auth-waiting"), false);
    });
  }
});

const optionsOf = (page) =>
  page.$$eval("#contract-select option", (options) => options.map((o) => [o.value, o.textContent]));

describe("contract load", () => {
  const ZED = { id: "33333333-3333-4333-8333-333333333333", title: "Apps", client_name: "Zed" };

  test("sorted by label with a first empty choice, nothing selected", async () => {
    const page = await popover(signedIn({ list_contracts: { result: [ACME, BETA, ZED] } }));
    assert.deepEqual(await optionsOf(page), [
      ["", "Choose a contract…"],
      [ZED.id, "Apps — Zed"],
      [BETA.id, "Audit — Beta"],
      [ACME.id, "Website — Acme"],
    ]);
    assert.equal(await page.inputValue("#contract-select"), "");
    assert.deepEqual(await calls(page, "get_status"), [{ contractId: null }]);
  });

  test("one contract is selected and has no empty choice", async () => {
    const page = await popover(signedIn({ list_contracts: { result: [BETA] } }));
    assert.deepEqual(await optionsOf(page), [[BETA.id, "Audit — Beta"]]);
    assert.equal(await page.inputValue("#contract-select"), BETA.id);
  });

  test("a vanished selection becomes empty, a kept one stays", async () => {
    const page = await popover(signedIn({ list_contracts: { result: [ACME, BETA, ZED] } }));
    await page.selectOption("#contract-select", BETA.id);
    await setFixture(page, "list_contracts", { result: [ACME, ZED] });
    await emit(page, "window-shown");
    await waitForCalls(page, "list_contracts", 2);
    await page.waitForFunction(() => document.querySelectorAll("#contract-select option").length === 3);
    assert.equal(await page.inputValue("#contract-select"), "");

    await page.selectOption("#contract-select", ZED.id);
    await setFixture(page, "list_contracts", { result: [BETA, ZED, ACME] });
    await emit(page, "window-shown");
    await waitForCalls(page, "list_contracts", 3);
    await page.waitForFunction(() => document.querySelectorAll("#contract-select option").length === 4);
    assert.equal(await page.inputValue("#contract-select"), ZED.id);
  });

  for (const { name, fixture, expected } of [
    { name: "empty list", fixture: { result: [] }, expected: "No active contracts found for this account." },
    { name: "failure", fixture: { error: "network down" }, expected: "Failed to load contracts: network down" },
  ]) {
    test(name, async () => {
      const page = await popover(signedIn({ list_contracts: fixture }));
      await waitText(page, "contracts-error", expected);
      assert.deepEqual(await optionsOf(page), []);
      assert.equal(await page.isDisabled("#start-stop-btn"), true);
    });
  }
});

test("start button rule", async () => {
  const page = await popover(signedIn({ list_contracts: { result: [ACME, BETA] } }));
  for (const { contract, memo, enabled } of [
    { contract: "", memo: "Work", enabled: false },
    { contract: ACME.id, memo: "", enabled: false },
    { contract: ACME.id, memo: "   ", enabled: false },
    { contract: ACME.id, memo: " Work ", enabled: true },
    { contract: "", memo: "", enabled: false },
  ]) {
    await page.selectOption("#contract-select", contract);
    await page.fill("#memo-input", memo);
    assert.equal(await page.isEnabled("#start-stop-btn"), enabled, JSON.stringify({ contract, memo }));
  }
});

describe("start and stop", () => {
  test("start sends the contract's values, enters tracking, stop leaves it", async () => {
    const page = await readyToStart({ check_permissions: { result: { screen_recording: false } } }, { clock: true });
    await page.fill("#memo-input", "  Landing page  ");
    await startTracking(page);
    assert.deepEqual(await calls(page, "start_tracking"), [
      { contractId: ACME.id, weeklyLimitHours: 40, memo: "Landing page", aiSummaryEnabled: true },
    ]);
    assert.equal(await isShown(page, "permission-panel"), true);
    assert.equal(await text(page, "tracking-contract"), "Website — Acme");
    assert.equal(await text(page, "proof-line"), "Proof capture active");
    assert.equal(await page.isDisabled("#contract-select"), true);
    assert.equal(await page.isDisabled("#memo-input"), true);
    assert.equal(await page.isDisabled("#analyze-btn"), true);
    assert.match(await page.getAttribute("#start-stop-btn", "class"), /running/);
    assert.equal(await text(page, "elapsed"), "00:00:00");
    await page.clock.runFor(3_725_000);
    assert.equal(await text(page, "elapsed"), "01:02:05");

    await page.click("#start-stop-btn");
    await waitText(page, "start-stop-btn", "Start a Quorvel");
    assert.equal(await isShown(page, "tracking-banner"), false);
    assert.equal(await text(page, "proof-line"), "Proof capture paused");
    assert.equal(await page.inputValue("#memo-input"), "");
    assert.equal(await page.isDisabled("#start-stop-btn"), true);
    assert.equal(await page.isEnabled("#contract-select"), true);

    await page.fill("#memo-input", "Second");
    await startTracking(page);
    assert.equal((await calls(page, "check_permissions")).length, 1, "permission checked once per page");
  });

  test("the elapsed clock stands still while the popover is hidden and is right when shown", async () => {
    const page = await readyToStart({}, { clock: true });
    await startTracking(page);
    const setVisibility = (state) =>
      page.evaluate((s) => {
        Object.defineProperty(document, "visibilityState", { value: s, configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    await page.clock.runFor(5_000);
    assert.equal(await text(page, "elapsed"), "00:00:05");

    await setVisibility("hidden");
    await page.clock.runFor(3_600_000);
    assert.equal(await text(page, "elapsed"), "00:00:05");
    await setVisibility("visible");
    assert.equal(await text(page, "elapsed"), "01:00:05");
    await page.clock.runFor(2_000);
    assert.equal(await text(page, "elapsed"), "01:00:07");

    // Once stopped, showing the popover again does not start the clock.
    await page.click("#start-stop-btn");
    await waitText(page, "start-stop-btn", "Start a Quorvel");
    const stopped = await text(page, "elapsed");
    await setVisibility("hidden");
    await setVisibility("visible");
    await page.clock.runFor(2_000);
    assert.equal(await text(page, "elapsed"), stopped);
  });

  test("a failing start or stop changes nothing on screen", async () => {
    const page = await readyToStart({ start_tracking: [{ error: "already tracking" }, { result: null }] });
    await page.click("#start-stop-btn");
    await waitForCalls(page, "start_tracking");
    assert.equal(await text(page, "start-stop-btn"), "Start a Quorvel");
    assert.equal(await isShown(page, "tracking-banner"), false);
    await startTracking(page);
    await setFixture(page, "stop_tracking", { error: "no session" });
    await page.click("#start-stop-btn");
    await waitForCalls(page, "stop_tracking");
    assert.equal(await text(page, "start-stop-btn"), "End Quorvel");
    assert.equal(await isShown(page, "tracking-banner"), true);
  });
});

test("Grant asks for the permission, opens the pane when refused, and checks again", async () => {
  const page = await readyToStart({
    check_permissions: [{ result: { screen_recording: false } }, { result: { screen_recording: true } }],
    request_screen_recording_permission: { result: false },
  });
  await startTracking(page);
  assert.equal(await isShown(page, "permission-panel"), true);
  await page.click("#grant-btn");
  await waitShown(page, "permission-panel", false);
  assert.deepEqual(
    (await calls(page)).map((c) => c.command).filter((c) => /permission|pane/.test(c)),
    ["check_permissions", "request_screen_recording_permission", "open_screen_recording_pane", "check_permissions"],
  );
});

test("Settings, Portal and Sign Out", async () => {
  const page = await popover(signedIn());
  await page.click("#settings-btn");
  await page.click("#portal-btn");
  await waitForCalls(page, "open_portal");
  assert.equal((await calls(page, "open_settings_window")).length, 1);
  await setFixture(page, "check_session", { result: null });
  await page.click("#signout-btn");
  await waitShown(page, "signed-out");
  assert.equal(await isShown(page, "auth-idle"), true);
  assert.equal((await calls(page, "sign_out")).length, 1);
});

describe("attestation gate", () => {
  test("holds the start until Continue succeeds; an error keeps it up", async () => {
    const page = await readyToStart({
      capture_attestation_needed: { result: true },
      record_capture_attestation: [{ error: "consent service unavailable" }, { result: null }],
    });
    await page.click("#start-stop-btn");
    await waitShown(page, "attestation");
    assert.equal(await page.locator(".tracker-body").isVisible(), false, "only the gate is shown");
    assert.equal(await page.locator(".tracker-header").isVisible(), false);
    assert.equal(await page.isDisabled("#attestation-continue"), true);
    await page.check("#attestation-check");
    assert.equal(await page.isEnabled("#attestation-continue"), true);

    await page.click("#attestation-continue");
    await waitText(page, "attestation-error", "Consent service unavailable.");
    assert.equal(await isShown(page, "attestation"), true);
    assert.equal(await page.isEnabled("#attestation-continue"), true);
    assert.deepEqual(await calls(page, "start_tracking"), []);

    await page.click("#attestation-continue");
    await waitText(page, "start-stop-btn", "End Quorvel");
    assert.equal(await isShown(page, "attestation"), false);
    assert.equal(await page.locator(".tracker-body").isVisible(), true);
    assert.equal((await calls(page, "start_tracking")).length, 1);
  });

  test("has a way out: Not now, Settings and Sign Out stay reachable", async () => {
    const page = await readyToStart({ capture_attestation_needed: { result: true } });
    await page.click("#start-stop-btn");
    await waitShown(page, "attestation");
    await page.click("#attestation-settings");
    await waitForCalls(page, "open_settings_window");
    await emit(page, "window-shown");
    await waitForCalls(page, "check_session", 2);
    assert.equal(await isShown(page, "attestation"), true, "the gate waits across a reopening");

    await page.click("#attestation-later");
    await waitShown(page, "attestation", false);
    assert.equal(await page.locator(".tracker-body").isVisible(), true);
    assert.deepEqual(await calls(page, "start_tracking"), [], "no start without the attestation");
    assert.equal(await text(page, "start-stop-btn"), "Start a Quorvel");

    await page.click("#start-stop-btn");
    await waitShown(page, "attestation");
    await setFixture(page, "check_session", { result: null });
    await page.click("#attestation-signout");
    await waitShown(page, "signed-out");
    assert.equal((await calls(page, "sign_out")).length, 1);
    await setFixture(page, "check_session", { result: "session" });
    await emit(page, "window-shown");
    await waitShown(page, "signed-in");
    assert.equal(await isShown(page, "attestation"), false, "a sign-out takes the gate down");
    assert.equal(await page.locator(".tracker-body").isVisible(), true);
    assert.deepEqual(await calls(page, "start_tracking"), []);
  });

  test("fails open when the check fails", async () => {
    const page = await readyToStart({ capture_attestation_needed: { error: "offline" } });
    await startTracking(page);
    assert.equal(await isShown(page, "attestation"), false);
  });
});

describe("sessions ended by the application", () => {
  for (const { payload, shown, expected } of [
    {
      payload: { reason: "idle", idleMinutes: 15 },
      shown: "idle-ended-notice",
      expected:
        "Tracking stopped after 15 minutes with no keyboard or mouse activity. Time up to your last activity was saved.",
    },
    {
      payload: { reason: "sleep", idleMinutes: 10 },
      shown: "sleep-ended-notice",
      expected: "Your quorvel ended while your computer was asleep. Time up to then was saved.",
    },
    {
      payload: { reason: "idle", idleMinutes: 1 },
      shown: "idle-ended-notice",
      expected:
        "Tracking stopped after 1 minute with no keyboard or mouse activity. Time up to your last activity was saved.",
    },
    {
      payload: { reason: "error", idleMinutes: 20 },
      shown: "error-ended-notice",
      expected: "Tracking stopped because of an unexpected error. Start a new quorvel to keep tracking.",
    },
  ]) {
    test(`tracking-ended ${payload.reason} after ${payload.idleMinutes}`, async () => {
      const page = await readyToStart();
      await startTracking(page);
      await emit(page, "sync-status", { syncPending: 1, idleSince: new Date().toISOString(), weeklyLimitReached: true });
      await waitShown(page, "weekly-limit-notice");
      await emit(page, "tracking-ended", payload);
      await waitShown(page, shown);
      assert.equal(await text(page, shown), expected);
      for (const other of ["idle-ended-notice", "sleep-ended-notice", "error-ended-notice"]) {
        if (other !== shown) assert.equal(await isShown(page, other), false, `${other} hidden`);
      }
      assert.equal(await text(page, "start-stop-btn"), "Start a Quorvel");
      assert.equal(await page.inputValue("#memo-input"), "Landing page", "memo kept");
      assert.equal(await page.isEnabled("#start-stop-btn"), true);
      assert.equal(await isShown(page, "idle-indicator"), false);
      assert.equal(await isShown(page, "weekly-limit-notice"), false);
      await waitForCalls(page, "stop_tracking");
      await startTracking(page);
      assert.equal(await isShown(page, shown), false, "hidden at the next start");
    });
  }

  for (const { reason, notice } of [
    { reason: "expired", notice: "session-expired-notice" },
    { reason: "superseded", notice: "superseded-notice" },
  ]) {
    test(`session-superseded ${reason}`, async () => {
      const page = await readyToStart();
      await startTracking(page);
      await setFixture(page, "check_session", { result: null });
      await emit(page, "session-superseded", { reason });
      await waitShown(page, "signed-out");
      assert.equal(await isShown(page, notice), true);
      const other = notice === "superseded-notice" ? "session-expired-notice" : "superseded-notice";
      assert.equal(await isShown(page, other), false);
      assert.equal(await text(page, "start-stop-btn"), "Start a Quorvel");
      assert.deepEqual(await calls(page, "stop_tracking"), []);
    });
  }
});

describe("AI controls", () => {
  for (const { contract, attempted, expected } of [
    { contract: ACME, attempted: false, expected: "Couldn't turn AI summary off: portal said no" },
    { contract: BETA, attempted: true, expected: "Couldn't turn AI summary on: portal said no" },
  ]) {
    test(`the switch is optimistic and springs back (turning ${attempted ? "on" : "off"})`, async () => {
      const page = await popover(
        signedIn({ list_contracts: { result: [contract] }, set_ai_summary_enabled: { defer: true } }),
      );
      const before = String(contract.ai_summary_enabled);
      assert.equal(await page.getAttribute("#ai-summary-toggle", "aria-checked"), before);
      await page.click("#ai-summary-toggle");
      assert.equal(await page.getAttribute("#ai-summary-toggle", "aria-checked"), String(attempted));
      assert.equal(await page.isDisabled("#ai-summary-toggle"), true, "disabled while in flight");
      assert.deepEqual(await calls(page, "set_ai_summary_enabled"), [{ contractId: contract.id, enabled: attempted }]);
      await settle(page, "set_ai_summary_enabled", { error: "portal said no" });
      await waitText(page, "ai-toggle-error", expected);
      assert.equal(await isShown(page, "ai-toggle-error"), true);
      assert.equal(await page.getAttribute("#ai-summary-toggle", "aria-checked"), before);
      assert.equal(await page.isEnabled("#ai-summary-toggle"), true);
    });
  }

  test("tooltips follow the selection and the flag", async () => {
    const page = await popover(signedIn({ list_contracts: { result: [ACME, BETA] } }));
    const titles = () =>
      page.evaluate(() => ["ai-summary-toggle", "analyze-btn"].map((id) => document.getElementById(id).title));
    assert.deepEqual(await titles(), ["Select a contract first", "Turn on AI summary to detect this from a screenshot"]);
    assert.equal(await page.isDisabled("#ai-summary-toggle"), true);
    await page.selectOption("#contract-select", ACME.id);
    assert.deepEqual(await titles(), [
      "AI summaries are on for this contract. Screenshots are sent to the model to describe them.",
      "Auto-detect from screenshot",
    ]);
    assert.equal(await page.isEnabled("#analyze-btn"), true);
    await page.selectOption("#contract-select", BETA.id);
    assert.equal((await titles())[0], "AI summaries are off for this contract. No screenshot is sent to any model.");
    assert.equal(await page.isDisabled("#analyze-btn"), true);
  });

  test("analyze puts the description in the memo, tags it and starts", async () => {
    const page = await popover(signedIn({ summarize_current_screen: { defer: true } }));
    await page.fill("#memo-input", "old text");
    await page.click("#analyze-btn");
    assert.equal(await page.inputValue("#memo-input"), "");
    assert.equal(await page.getAttribute("#memo-input", "placeholder"), "Analyzing screenshot…");
    assert.match(await page.getAttribute("#analyze-btn", "class"), /analyzing/);
    await settle(page, "summarize_current_screen", { result: "Reviewing <b>pull</b> requests" });
    await waitText(page, "start-stop-btn", "End Quorvel");
    assert.equal(await page.inputValue("#memo-input"), "Reviewing <b>pull</b> requests");
    assert.equal(await isShown(page, "memo-ai-tag"), true);
    assert.equal((await calls(page, "start_tracking"))[0].memo, "Reviewing <b>pull</b> requests");
    assert.equal(await page.getAttribute("#memo-input", "placeholder"), "What are you working on?");
    assert.deepEqual(await calls(page, "summarize_current_screen"), [{ contractId: ACME.id }]);
  });

  for (const { name, fixtures, expected } of [
    { name: "summary fails", fixtures: { summarize_current_screen: { error: "model busy" } }, expected: "model busy" },
    {
      name: "the start after it fails",
      fixtures: { summarize_current_screen: { result: "Docs" }, start_tracking: { error: "limit reached" } },
      expected: "limit reached",
    },
  ]) {
    test(`analyze: ${name}`, async () => {
      const page = await popover(signedIn(fixtures));
      await page.click("#analyze-btn");
      await waitText(page, "analyze-error", "Couldn't analyze the screen: " + expected);
      assert.equal(await text(page, "start-stop-btn"), "Start a Quorvel");
      assert.equal(await page.isEnabled("#analyze-btn"), true);
    });
  }

  test("the memo is read-only until the description arrives", async () => {
    const page = await popover(signedIn({ summarize_current_screen: { defer: true }, start_tracking: { error: "x" } }));
    await page.click("#analyze-btn");
    assert.equal(await page.evaluate(() => document.getElementById("memo-input").readOnly), true);
    await page.focus("#memo-input");
    await page.keyboard.type("typed meanwhile");
    assert.equal(await page.inputValue("#memo-input"), "");
    await settle(page, "summarize_current_screen", { result: "Docs" });
    await waitShown(page, "memo-ai-tag");
    assert.equal(await page.inputValue("#memo-input"), "Docs");
    assert.equal(await page.evaluate(() => document.getElementById("memo-input").readOnly), false);
  });

  test("typing hides the AI tag", async () => {
    const page = await popover(signedIn({ summarize_current_screen: { result: "Docs" }, start_tracking: { error: "x" } }));
    await page.click("#analyze-btn");
    await waitShown(page, "memo-ai-tag");
    await page.type("#memo-input", "!");
    assert.equal(await isShown(page, "memo-ai-tag"), false);
  });
});

describe("dashboard", () => {
  test("report rows, totals, pending and online", async () => {
    const page = await popover(signedIn({ get_status: { result: { sync_pending: 7 } } }));
    await waitText(page, "today-total", "$12.00");
    assert.equal(await text(page, "month-total"), "$345.50");
    assert.equal(await text(page, "pending-line"), "7 pending");
    const rows = await page.$$eval("#report-list li", (items) =>
      items.map((li) => [...li.children].map((c) => c.textContent)),
    );
    assert.deepEqual(rows, [["Website — Acme", "1.5h", "$12.00"]]);
    assert.equal(await text(page, "online-label"), "Online");
  });

  test("another account's blocks are counted apart", async () => {
    const page = await popover(signedIn({ get_status: { result: { sync_pending: 0, sync_other_accounts: 3 } } }));
    await waitText(page, "pending-line", "0 pending · 3 waiting for another account");
  });

  test("blocks the server refused are counted apart, each reason on hover", async () => {
    const status = {
      sync_pending: 2,
      sync_refused: 1,
      sync_refused_reasons: [{ id: "b1", reason: "the slot already holds 400 of its 600 seconds" }],
    };
    const page = await popover(signedIn({ get_status: { result: status } }));
    await waitText(page, "pending-line", "2 pending · 1 refused by the server");
    const title = await page.$eval("#pending-line", (el) => el.title);
    assert.equal(title, "the slot already holds 400 of its 600 seconds");
  });

  test("money has thousands separators; hours and amounts line up in columns", async () => {
    const page = await popover(
      signedIn({
        get_daily_report: {
          result: {
            customers: [
              { title: "Website", client_name: "Acme", today_secs: 36000, today_amount: 1234.5 },
              { title: "Audit", client_name: "Beta", today_secs: 1800, today_amount: 7 },
            ],
            today_total_amount: 1241.5,
            month_total_amount: 1234567.891,
          },
        },
      }),
    );
    await waitText(page, "today-total", "$1,241.50");
    assert.equal(await text(page, "month-total"), "$1,234,567.89");
    const columns = await page.$$eval("#report-list li", (items) =>
      items.map((li) => {
        const [, hours, amount] = [...li.children];
        return {
          text: [hours.textContent, amount.textContent],
          hoursRight: Math.round(hours.getBoundingClientRect().right),
          amountRight: Math.round(amount.getBoundingClientRect().right),
          figures: [hours, amount].map((el) => getComputedStyle(el).fontVariantNumeric),
        };
      }),
    );
    assert.deepEqual(columns.map((c) => c.text), [["10.0h", "$1,234.50"], ["0.5h", "$7.00"]]);
    assert.equal(columns[0].hoursRight, columns[1].hoursRight, "hours in one column");
    assert.equal(columns[0].amountRight, columns[1].amountRight, "amounts in one column");
    for (const c of columns) assert.deepEqual(c.figures, ["tabular-nums", "tabular-nums"]);
  });

  test("the dashboard refreshes every 30 seconds", async () => {
    const page = await popover(signedIn(), { clock: true });
    await waitForCalls(page, "get_daily_report");
    const before = (await calls(page, "get_status")).length;
    for (const round of [1, 2]) {
      await page.clock.runFor(30_000);
      await waitForCalls(page, "get_daily_report", 1 + round);
      assert.equal((await calls(page, "get_status")).length, before + round);
    }
  });

  test("a failing status poll shows Offline and keeps the rest", async () => {
    const page = await popover(signedIn({ get_status: [{ result: { sync_pending: 3 } }, { error: "down" }] }));
    await waitText(page, "pending-line", "3 pending");
    await emit(page, "queue-drained");
    await waitText(page, "online-label", "Offline");
    assert.equal(await text(page, "pending-line"), "3 pending");
    assert.match(await page.getAttribute("#online", "class"), /offline/);
  });

  test("the indicator follows the backend's last answer, not the local status call", async () => {
    const page = await popover(
      signedIn({
        get_status: [
          { result: { sync_pending: 1, backend_online: false } },
          { result: { sync_pending: 1, backend_online: true } },
        ],
      }),
    );
    await waitText(page, "online-label", "Offline");
    assert.match(await page.getAttribute("#online", "class"), /offline/);
    await emit(page, "queue-drained");
    await waitText(page, "online-label", "Online");
    assert.doesNotMatch(await page.getAttribute("#online", "class"), /offline/);
  });

  test("sync-status: idle minutes rounded down and the weekly limit", async () => {
    const page = await popover(signedIn());
    const idleSince = new Date(Date.now() - 7.8 * 60_000).toISOString();
    await emit(page, "sync-status", { syncPending: 0, idleSince, weeklyLimitReached: true });
    await waitText(page, "idle-indicator", "Idle 7m");
    assert.equal(await isShown(page, "weekly-limit-notice"), true);
    await emit(page, "sync-status", { syncPending: 0, idleSince: null, weeklyLimitReached: false });
    await waitShown(page, "idle-indicator", false);
    assert.equal(await isShown(page, "weekly-limit-notice"), false);
    await waitForCalls(page, "get_status", 3);
  });

  test("sync-status refreshes the dashboard only while the popover is on screen", async () => {
    const page = await popover(signedIn());
    await waitForCalls(page, "get_daily_report", 1);
    const setVisibility = (state) =>
      page.evaluate((s) => Object.defineProperty(document, "visibilityState", { value: s, configurable: true }), state);
    const counts = async () => [(await calls(page, "get_status")).length, (await calls(page, "get_daily_report")).length];

    await setVisibility("hidden");
    const hidden = await counts();
    await emit(page, "sync-status", { syncPending: 0, idleSince: null, weeklyLimitReached: true });
    await waitShown(page, "weekly-limit-notice");
    assert.deepEqual(await counts(), hidden);

    await setVisibility("visible");
    await emit(page, "sync-status", { syncPending: 0, idleSince: null, weeklyLimitReached: false });
    await waitForCalls(page, "get_daily_report", hidden[1] + 1);
    assert.equal((await calls(page, "get_status")).length, hidden[0] + 1);
  });
});

describe("capture card", () => {
  const LONG = "Writing the quarterly report in the spreadsheet, ".repeat(8);

  test("time line, clamped summary, and no summary with the flag off", async () => {
    const page = await popover(
      signedIn({ list_contracts: { result: [ACME, BETA] }, get_latest_capture: { result: { ...CAPTURE, ai_summary: LONG } } }),
    );
    await waitShown(page, "capture-card");
    assert.equal(await text(page, "capture-time"), "Screenshot · 14:05");
    assert.equal(await isShown(page, "capture-note"), true);
    assert.equal(
      await text(page, "capture-note"),
      "Quorvel's own windows are hidden from proof, so they show as dark boxes.",
      "the caption explains the dark boxes",
    );
    assert.equal(await isShown(page, "capture-summary"), false, "no contract selected");
    await page.selectOption("#contract-select", ACME.id);
    await waitShown(page, "capture-summary");
    const box = await page.$eval("#capture-summary", (el) => ({
      height: el.clientHeight,
      full: el.scrollHeight,
      line: parseFloat(getComputedStyle(el).lineHeight),
    }));
    assert.ok(box.full > box.height, "the text is longer than the box");
    assert.ok(Math.abs(box.height - 2 * box.line) < 2, `two lines: ${JSON.stringify(box)}`);
    await page.selectOption("#contract-select", BETA.id);
    assert.equal(await isShown(page, "capture-summary"), false);
    assert.equal(await text(page, "capture-summary"), "");
  });

  test("summary text is inserted as text", async () => {
    const page = await popover(
      signedIn({ get_latest_capture: { result: { ...CAPTURE, ai_summary: '<img src=x onerror="window.__pwned=1">' } } }),
    );
    await waitShown(page, "capture-summary");
    assert.equal(await text(page, "capture-summary"), '<img src=x onerror="window.__pwned=1">');
    assert.equal(await page.evaluate(() => document.querySelectorAll("#capture-summary *").length), 0);
  });

  test("delete: confirm, Keep, an error inside the confirmation, Delete both", async () => {
    const page = await popover(
      signedIn({ get_latest_capture: { result: CAPTURE }, delete_latest_capture: [{ error: "upload in progress" }, { result: null }] }),
      { clock: true },
    );
    await waitShown(page, "capture-card");
    await page.click("#capture-delete-btn");
    assert.equal(await isShown(page, "capture-card"), false);
    assert.equal(await isShown(page, "capture-confirm"), true);
    assert.equal(
      await text(page, "capture-confirm").then((t) => t.includes("Delete this screenshot? The 10-minute work interval")),
      true,
    );

    await page.click("#capture-keep");
    await waitShown(page, "capture-card");
    assert.equal(await isShown(page, "capture-confirm"), false);
    assert.equal((await calls(page, "get_latest_capture")).length, 2);

    await page.click("#capture-delete-btn");
    await page.click("#capture-delete-both");
    await waitText(page, "capture-confirm-error", "Upload in progress.");
    assert.equal(await isShown(page, "capture-confirm"), true);

    const statusCalls = (await calls(page, "get_status")).length;
    await setFixture(page, "get_latest_capture", { result: null });
    await page.click("#capture-delete-both");
    await waitShown(page, "capture-deleted-notice");
    assert.equal(await text(page, "capture-deleted-notice"), "Screenshot and its 10-minute interval removed");
    assert.equal(await isShown(page, "capture-confirm"), false);
    assert.equal(await isShown(page, "capture-card"), false);
    await waitForCalls(page, "get_status", statusCalls + 1);
    await page.clock.runFor(2900);
    assert.equal(await isShown(page, "capture-deleted-notice"), true);
    await page.clock.runFor(200);
    assert.equal(await isShown(page, "capture-deleted-notice"), false);
  });
});

describe("update banner", () => {
  const UPDATE = { version: "0.3.0", current_version: "0.2.3", notes: "Faster uploads" };

  test("disabled while tracking with its note, enabled again when tracking ends", async () => {
    const page = await readyToStart({ pending_update: { result: UPDATE } });
    await waitText(page, "update-banner-text", "Version 0.3.0 is available");
    assert.equal(await text(page, "update-banner-note"), "Faster uploads");
    assert.equal(await page.isEnabled("#update-install-btn"), true);
    await startTracking(page);
    assert.equal(await page.isDisabled("#update-install-btn"), true);
    assert.equal(
      await text(page, "update-banner-note"),
      "Installing restarts the app, so it waits until you end this quorvel.",
    );
    await emit(page, "tracking-ended", { reason: "idle", idleMinutes: 5 });
    await waitText(page, "update-banner-note", "Faster uploads");
    assert.equal(await page.isEnabled("#update-install-btn"), true);
  });

  test("a long note wraps instead of being cut", async () => {
    const page = await readyToStart({ pending_update: { result: UPDATE } });
    await startTracking(page);
    await waitText(page, "update-banner-note", "Installing restarts the app, so it waits until you end this quorvel.");
    const note = await page.$eval("#update-banner-note", (el) => ({
      cut: el.scrollWidth > el.clientWidth,
      lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)),
    }));
    assert.equal(note.cut, false);
    assert.ok(note.lines >= 2, `${note.lines} lines`);
  });

  test("Start a Quorvel is disabled while an update installs", async () => {
    const page = await readyToStart({ pending_update: { result: UPDATE }, install_update: { defer: true } });
    await waitShown(page, "update-banner");
    assert.equal(await page.isEnabled("#start-stop-btn"), true);
    await page.click("#update-install-btn");
    assert.equal(await page.isDisabled("#start-stop-btn"), true);
    await page.press("#memo-input", "Enter");
    await page.fill("#memo-input", "Still typing");
    assert.equal(await page.isDisabled("#start-stop-btn"), true, "typing does not enable it");
    assert.deepEqual(await calls(page, "start_tracking"), []);
    await settle(page, "install_update", { error: "The update could not be verified." });
    await waitText(page, "update-banner-note", "The update could not be verified.");
    assert.equal(await page.isEnabled("#start-stop-btn"), true);
  });

  test("install progress and a failure text as received", async () => {
    const page = await popover(signedIn({ install_update: { defer: true } }));
    assert.equal(await isShown(page, "update-banner"), false);
    await emit(page, "update-available", { version: "0.4.0", notes: null });
    await waitShown(page, "update-banner");
    assert.equal(await isShown(page, "update-banner-note"), false, "no notes, no note line");
    await emit(page, "update-progress", 50);
    assert.equal(await isShown(page, "update-banner-note"), false, "progress ignored unless installing");

    await page.click("#update-install-btn");
    assert.equal(await text(page, "update-install-btn"), "Updating…");
    assert.equal(await page.isDisabled("#update-install-btn"), true);
    for (const [payload, expected] of [
      [null, "Downloading…"],
      [30, "Downloading… 30%"],
      [null, "Downloading…"],
    ]) {
      await emit(page, "update-progress", payload);
      assert.equal(await text(page, "update-banner-note"), expected);
    }
    await settle(page, "install_update", { error: "The update could not be verified." });
    await waitText(page, "update-banner-note", "The update could not be verified.");
    assert.equal(await text(page, "update-install-btn"), "Update");
    assert.equal(await page.isEnabled("#update-install-btn"), true);
    assert.equal((await calls(page, "install_update")).length, 1);
  });
});

describe("window sizing", () => {
  test("height rule", async () => {
    const page = await popover(signedOut());
    const cases = [
      [300, 1000, 340],
      [300.2, 1000, 341],
      [800, 500, 440],
      [2000, 0, 900],
      [600, 0, 640],
      [0, 1000, 40],
      [100, 80, 40],
    ];
    const got = await page.evaluate(async (list) => {
      const { windowHeightFor } = await import("/js/sizing.js");
      return list.map(([card, screen]) => windowHeightFor(card, screen));
    }, cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });

  test("the card's height is clamped to the screen, then the popover is re-anchored", async () => {
    const page = await popover(signedIn({ get_latest_capture: { result: CAPTURE } }), { availHeight: 400 });
    await waitShown(page, "capture-card");
    await page.waitForFunction(() => window.__sizes.length >= 3);
    const all = await calls(page);
    const last = all.map((c) => c.command).lastIndexOf("setWindowSize");
    assert.deepEqual(all[last].args, { width: 352, height: 340 });
    assert.equal(all[last + 1]?.command, "anchor_popover_to_tray");
    const card = await page.$eval("#popover-card", (el) => el.getBoundingClientRect().height);
    assert.ok(card + 40 > 340, "the card is taller than the clamp");
  });

  test("the window follows the card, shrinking as well as growing", async () => {
    const page = await popover(signedOut({ begin_browser_auth: { result: "http://x/" } }));
    const lastHeight = () => page.evaluate(() => window.__sizes.at(-1).height);
    // The window may be sized more than once while the card settles (layout, then the
    // font), so each step waits for the window to match the card rather than for the
    // first size request after the change.
    const followsCard = (other) =>
      page.waitForFunction((h) => {
        const last = window.__sizes.at(-1).height;
        const card = Math.ceil(document.getElementById("popover-card").getBoundingClientRect().height);
        return last !== h && last === card + 40;
      }, other);
    await page.evaluate(() => document.fonts.ready);
    await followsCard(null);
    const idle = await lastHeight();
    await page.click("#signin-btn");
    await waitForCalls(page, "open_url");
    await followsCard(idle);
    assert.ok((await lastHeight()) > idle);
    await page.click("#auth-cancel-btn");
    await page.waitForFunction((h) => window.__sizes.at(-1).height === h, idle);
  });
});

describe("the card within the window", () => {
  // Applies the window size the page asked for, as the shell does.
  async function applyWindowSize(page) {
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(100);
    const size = await page.evaluate(() => window.__sizes.at(-1));
    await page.setViewportSize(size);
    await page.waitForTimeout(100);
    return size;
  }

  test("under the height limit the card scrolls in its own frame and the page never scrolls", async () => {
    const page = await popover(signedIn({ get_latest_capture: { result: CAPTURE } }), { availHeight: 400 });
    await waitShown(page, "capture-card");
    const size = await applyWindowSize(page);
    assert.equal(size.height, 340);
    const geometry = await page.evaluate(() => {
      const card = document.getElementById("popover-card");
      const box = card.getBoundingClientRect();
      return {
        pageScrolls: document.scrollingElement.scrollHeight > innerHeight,
        bottom: box.bottom,
        cardScrolls: card.scrollHeight > card.clientHeight,
        radius: getComputedStyle(card).borderBottomLeftRadius,
      };
    });
    assert.equal(geometry.pageScrolls, false, "the page does not scroll");
    assert.equal(geometry.cardScrolls, true, "the card scrolls");
    assert.ok(geometry.bottom <= size.height - 30 + 0.5, `card ends at ${geometry.bottom}, room left for its shadow`);
    assert.equal(geometry.radius, "14px");
    await screenshot(page, "popover-height-limit");
    // The card's own scrolling reaches its last part.
    await page.$eval("#popover-card", (card) => card.scrollTo(0, card.scrollHeight));
    const last = await page.$eval(".proof-section", (el) => el.getBoundingClientRect().bottom);
    assert.ok(last <= size.height - 30 + 1.5, `the proof section ends at ${last} inside the card`);
  });

  test("a scrollbar that appears takes no width from the content and is slim", async () => {
    // The content's widths, the scrollbar's width and whether the card scrolls sideways.
    const measure = (page) =>
      page.evaluate(() => {
        const card = document.getElementById("popover-card");
        const width = (selector) => document.querySelector(selector).getBoundingClientRect().width;
        const geometry = {
          memo: width("#memo-input"),
          start: width("#start-stop-btn"),
          buttons: width(".secondary-row"),
          thumbnail: width("#capture-thumb"),
          scrolls: card.scrollHeight > card.clientHeight,
          scrollbar: card.offsetWidth - card.clientWidth - 2,
        };
        return geometry;
      });
    // The card's parts reach under the scrollbar: moving the focus through every control, which
    // scrolls each into view, must never scroll the card sideways.
    const scrolledSideways = async (page) => {
      let most = 0;
      for (let i = 0; i < 16; i++) {
        await page.keyboard.press("Tab");
        most = Math.max(most, await page.$eval("#popover-card", (card) => card.scrollLeft));
      }
      return most;
    };
    const fixtures = signedIn({ get_latest_capture: { result: CAPTURE } });
    const free = await popover(fixtures);
    await waitShown(free, "capture-card");
    await applyWindowSize(free);
    const limited = await popover(fixtures, { availHeight: 400 });
    await waitShown(limited, "capture-card");
    await applyWindowSize(limited);
    const [a, b] = [await measure(free), await measure(limited)];
    assert.equal(a.scrolls, false);
    assert.equal(b.scrolls, true);
    for (const key of ["memo", "start", "buttons", "thumbnail"]) assert.equal(b[key], a[key], key);
    assert.equal(b.scrollbar, 8, "slim scrollbar");
    assert.equal(await scrolledSideways(limited), 0, "the card never scrolls sideways");
    assert.ok(await limited.$eval("#popover-card", (card) => card.scrollTop > 0), "tabbing scrolled the card down");
  });

  test("the window still follows the card while the card scrolls", async () => {
    const page = await popover(signedIn({ get_latest_capture: { result: CAPTURE } }), { availHeight: 708 });
    await waitShown(page, "capture-card");
    assert.equal((await applyWindowSize(page)).height, 648, "the limit applies with the capture card");
    await setFixture(page, "get_latest_capture", { result: null });
    await emit(page, "capture-taken");
    await waitShown(page, "capture-card", false);
    await page.waitForFunction(() => window.__sizes.at(-1).height < 648);
    const height = await page.evaluate(() => window.__sizes.at(-1).height);
    const card = await page.$eval("#popover-card", (el) => Math.ceil(el.scrollHeight + el.offsetHeight - el.clientHeight));
    assert.equal(height, card + 40);
  });

  test("without a compositing manager the card fills the window edge to edge", async () => {
    const page = await popover(signedIn({ get_latest_capture: { result: CAPTURE } }));
    await waitShown(page, "capture-card");
    await page.evaluate(() => window.__setComposited(false));
    await page.waitForFunction(() => window.__sizes.at(-1).width === 320);
    const size = await applyWindowSize(page);
    const box = await page.$eval("#popover-card", (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height, radius: getComputedStyle(el).borderTopLeftRadius };
    });
    assert.deepEqual([box.x, box.y, box.width], [0, 0, size.width]);
    assert.equal(Math.ceil(box.height), size.height);
    assert.equal(box.radius, "0px");
    assert.equal((await calls(page)).at(-1).command, "anchor_popover_to_tray");
    await screenshot(page, "popover-no-compositor");
    await page.evaluate(() => window.__setComposited(true));
    await page.waitForFunction(() => window.__sizes.at(-1).width === 352);
  });
});

describe("contract labels", () => {
  const LONG = {
    id: "44444444-4444-4444-8444-444444444444",
    title: "Quarterly infrastructure migration and platform hardening",
    client_name: "Acme",
    weekly_limit_hours: null,
    ai_summary_enabled: false,
  };

  // Whether the title is cut with an ellipsis and the client name shown whole, inside `selector`.
  const labelOf = (page, selector, frame) =>
    page.evaluate(
      ([s, f]) => {
        const box = document.querySelector(f).getBoundingClientRect();
        const title = document.querySelector(`${s} .contract-title`);
        const client = document.querySelector(`${s} .contract-client`);
        const c = client.getBoundingClientRect();
        return {
          title: title.textContent,
          client: client.textContent,
          titleCut: title.scrollWidth > title.clientWidth && getComputedStyle(title).textOverflow === "ellipsis",
          clientWhole: client.scrollWidth <= client.clientWidth && c.width > 0,
          clientInside: c.left >= box.left && c.right <= box.right,
        };
      },
      [selector, frame],
    );

  test("a long title is cut with an ellipsis and the client name stays, closed picker and banner", async () => {
    const page = await readyToStart({ list_contracts: { result: [LONG] } });
    const picker = await labelOf(page, "#contract-shown", "#contract-select");
    assert.deepEqual(picker, {
      title: LONG.title,
      client: " — Acme",
      titleCut: true,
      clientWhole: true,
      clientInside: true,
    });
    assert.equal(await page.$eval("#contract-select", (el) => getComputedStyle(el).color), "rgba(0, 0, 0, 0)");
    await startTracking(page);
    assert.deepEqual(await labelOf(page, "#tracking-contract", "#tracking-banner"), picker);
    assert.equal(await text(page, "tracking-contract"), "Quarterly infrastructure migration and platform hardening — Acme");
    await screenshot(page, "popover-long-contract");
  });

  // Two long parts: the title has the room first and keeps most of the line. A short title
  // stays whole and the client name takes the rest.
  for (const [name, contract, expected] of [
    [
      "long title and long client",
      { ...LONG, title: "Support and maintenance retainer", client_name: "Bluefin Logistics International" },
      { titleWhole: false, clientWhole: false, titleShare: 0.6 },
    ],
    [
      "short title and long client",
      { ...LONG, title: "Audit", client_name: "Bluefin Logistics International Holdings Group" },
      { titleWhole: true, clientWhole: false, titleShare: 0 },
    ],
  ]) {
    test(`${name}: the title has the room first, and the row's tooltip has the whole label`, async () => {
      const page = await readyToStart({ list_contracts: { result: [contract] } });
      await startTracking(page);
      // The label is fitted as it is laid out: after the font and a rendered frame.
      await page.evaluate(() => document.fonts.ready);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const whole = `${contract.title} — ${contract.client_name}`;
      for (const [selector, row] of [
        ["#tracking-contract", "#tracking-banner"],
        ["#contract-shown", ".picker-wrap"],
      ]) {
        const label = await page.evaluate(
          ([s, r]) => {
            const line = document.querySelector(s).getBoundingClientRect().width;
            const part = (c) => document.querySelector(`${s} .${c}`);
            const whole = (el) => el.scrollWidth <= el.clientWidth;
            return {
              titleWhole: whole(part("contract-title")),
              clientWhole: whole(part("contract-client")),
              titleShare: part("contract-title").getBoundingClientRect().width / line,
              clientShown: part("contract-client").getBoundingClientRect().width >= 0.39 * line,
              tooltip: document.querySelector(r).title,
            };
          },
          [selector, row],
        );
        assert.equal(label.titleWhole, expected.titleWhole, `${selector} title`);
        assert.equal(label.clientWhole, expected.clientWhole, `${selector} client`);
        assert.ok(label.titleShare >= expected.titleShare, `${selector} title share ${label.titleShare}`);
        assert.equal(label.clientShown, true, `${selector} keeps room for the client`);
        assert.equal(label.tooltip, whole, `${selector} tooltip`);
      }
    });
  }

  test("a report row cut with an ellipsis has the whole label as its tooltip", async () => {
    const customer = { title: LONG.title, client_name: "Bluefin Logistics", today_secs: 5400, today_amount: 12 };
    const page = await popover(
      signedIn({
        get_daily_report: { result: { customers: [customer], today_total_amount: 12, month_total_amount: 12 } },
      }),
    );
    await page.waitForSelector(".report-name");
    const row = await page.$eval(".report-name", (el) => ({ cut: el.scrollWidth > el.clientWidth, tooltip: el.title }));
    assert.deepEqual(row, { cut: true, tooltip: `${LONG.title} — Bluefin Logistics` });
  });

  test("the empty choice shows the picker's own text", async () => {
    const page = await popover(signedIn({ list_contracts: { result: [ACME, BETA] } }));
    assert.equal(await isShown(page, "contract-shown"), false);
    assert.notEqual(await page.$eval("#contract-select", (el) => getComputedStyle(el).color), "rgba(0, 0, 0, 0)");
    await page.selectOption("#contract-select", BETA.id);
    assert.equal(await text(page, "contract-shown"), "Audit — Beta");
  });
});

describe("screenshots", () => {
  test("signed out, tracker idle, tracking with a capture card", async () => {
    const out = await popover(signedOut());
    await screenshot(out, "popover-signed-out");

    const idle = await popover(signedIn({ list_contracts: { result: [ACME, BETA] } }));
    await screenshot(idle, "popover-tracker-idle");

    const tracking = await readyToStart({
      get_latest_capture: { result: CAPTURE },
      pending_update: { result: { version: "0.3.0", notes: "Faster uploads" } },
    });
    await startTracking(tracking);
    await waitShown(tracking, "capture-summary");
    await emit(tracking, "sync-status", {
      syncPending: 1,
      idleSince: new Date(Date.now() - 3 * 60_000).toISOString(),
      weeklyLimitReached: false,
    });
    await waitShown(tracking, "idle-indicator");
    const path = await screenshot(tracking, "popover-tracking");
    assert.match(path, /popover-tracking\.png$/);
    for (const page of [out, idle, tracking]) assert.deepEqual(page.errors, []);
  });
});
