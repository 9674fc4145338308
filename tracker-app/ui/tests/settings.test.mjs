// The settings page with the fake bridge: the two save rules, the never-capture list, the
// version and the update check.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { calls, screenshot, setFixture, settle, startUi, text, waitForCalls, waitText } from "./harness.mjs";

let ui;
before(async () => {
  ui = await startUi();
});
after(() => ui.close());

const STORED = { idle_threshold_minutes: 10, launch_at_login: false, excluded_apps: ["Slack"] };

function fixtures(overrides = {}) {
  return {
    get_settings: { result: STORED },
    exclusions_readable: { result: true },
    list_running_apps: { result: ["Terminal", "Banking", "Slack", "<b>Mail</b>"] },
    app_version: { result: "0.2.3" },
    save_settings: { result: null },
    ...overrides,
  };
}

async function settings(overrides, options) {
  const page = await ui.open("/settings.html", fixtures(overrides), { viewport: { width: 360, height: 760 }, ...options });
  return page;
}

const listRows = (page) =>
  page.$$eval("#excluded-list li", (items) =>
    items.map((li) => (li.querySelector(".excluded-name") ? li.querySelector(".excluded-name").textContent : li.textContent)),
  );

async function add(page, name) {
  await page.selectOption("#excluded-picker", name);
  await page.click("#excluded-add");
}

describe("loading", () => {
  test("fills the form, the list, the picker and the version", async () => {
    const page = await settings();
    await waitText(page, "app-version", "Quorvel App 0.2.3");
    await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
    assert.equal(await page.inputValue("#idle-threshold"), "10");
    assert.equal(await page.isChecked("#launch-at-login"), false);
    assert.deepEqual(await listRows(page), ["Slack"]);
    const options = await page.$$eval("#excluded-picker option", (o) => o.map((x) => [x.value, x.textContent]));
    assert.deepEqual(options.at(-1), ["<b>Mail</b>", "<b>Mail</b>"], "names are text");
    assert.deepEqual(page.errors, []);
  });

  test("a failing settings load leaves the list area empty; the other loads go on", async () => {
    const page = await settings({ get_settings: { error: "settings locked" } });
    await waitText(page, "app-version", "Quorvel App 0.2.3");
    await page.waitForFunction(() => document.querySelectorAll("#excluded-picker option").length === 4);
    assert.equal(await page.inputValue("#idle-threshold"), "");
    assert.deepEqual(await listRows(page), []);
  });

  test("a failing version load shows nothing", async () => {
    const page = await settings({ app_version: { error: "no version" } });
    await waitForCalls(page, "app_version");
    await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
    assert.equal(await text(page, "app-version"), "");
  });

  for (const { readable, expected } of [
    { readable: { result: true }, expected: "Nothing excluded — every app is captured." },
    { readable: { error: "cannot stat" }, expected: "Nothing excluded — every app is captured." },
    {
      readable: { result: false },
      expected:
        "This Mac's settings file can't be read, so no screenshots are being taken at all. Add your apps again to start a fresh list — the old file is kept beside it as settings.json.unreadable.",
    },
  ]) {
    test(`empty list, exclusions_readable ${JSON.stringify(readable)}`, async () => {
      const page = await settings({ get_settings: { result: { ...STORED, excluded_apps: [] } }, exclusions_readable: readable });
      await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
      assert.deepEqual(await listRows(page), [expected]);
    });
  }
});

describe("the never-capture list saves as it changes", () => {
  test("add sorts and saves with the stored values, not the form's", async () => {
    const page = await settings({
      get_settings: [{ result: STORED }, { result: { ...STORED, idle_threshold_minutes: 25, launch_at_login: true } }],
    });
    await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
    await page.fill("#idle-threshold", "44");
    await add(page, "Banking");
    await waitText(page, "excluded-status", "Saved.");
    assert.deepEqual(await listRows(page), ["Banking", "Slack"]);
    assert.deepEqual(await calls(page, "save_settings"), [
      { settings: { idle_threshold_minutes: 25, launch_at_login: true, excluded_apps: ["Banking", "Slack"] } },
    ]);
    await add(page, "Slack");
    assert.equal((await calls(page, "save_settings")).length, 1, "a name already listed adds nothing");
  });

  test("an add before the load finishes is kept", async () => {
    const page = await settings({ get_settings: [{ defer: true }, { result: STORED }] });
    await page.waitForFunction(() => document.querySelectorAll("#excluded-picker option").length === 4);
    await add(page, "Terminal");
    await waitForCalls(page, "save_settings");
    await settle(page, "get_settings", { result: STORED });
    await waitForCalls(page, "exclusions_readable");
    await page.waitForTimeout(50);
    assert.deepEqual(await listRows(page), ["Terminal"]);
  });

  test("remove the last app shows the empty line", async () => {
    const page = await settings();
    await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
    await page.click("#excluded-list .link-button");
    await waitText(page, "excluded-status", "Saved.");
    assert.deepEqual(await listRows(page), ["Nothing excluded — every app is captured."]);
    assert.deepEqual((await calls(page, "save_settings"))[0].settings.excluded_apps, []);
  });

  test("the unreadable warning is replaced by the first saved add", async () => {
    const page = await settings({
      get_settings: { result: { ...STORED, excluded_apps: [] } },
      exclusions_readable: { result: false },
      save_settings: [{ error: "disk full" }, { result: null }],
    });
    await page.waitForFunction(() => document.querySelector("#excluded-list li.unreadable"));
    await add(page, "Banking");
    await waitText(page, "excluded-status", "Could not save this list: disk full");
    await page.click("#excluded-list .link-button");
    await waitText(page, "excluded-status", "Saved.");
    assert.deepEqual(await listRows(page), ["Nothing excluded — every app is captured."], "readable after a save");
  });

  for (const failing of ["get_settings", "save_settings"]) {
    test(`${failing} failing while persisting`, async () => {
      const page = await settings({
        get_settings: failing === "get_settings" ? [{ result: STORED }, { error: "locked" }] : { result: STORED },
        save_settings: failing === "save_settings" ? { error: "locked" } : { result: null },
      });
      await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
      await add(page, "Banking");
      await waitText(page, "excluded-status", "Could not save this list: locked");
    });
  }
});

describe("Save button", () => {
  for (const { typed, sent } of [
    { typed: "12.7", sent: 12 },
    { typed: "15", sent: 15 },
    { typed: "", sent: null },
  ]) {
    test(`threshold typed ${JSON.stringify(typed)} is sent as ${sent}`, async () => {
      const page = await settings({
        get_settings: [{ result: STORED }, { result: { ...STORED, excluded_apps: ["Banking"] } }],
      });
      await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
      await page.fill("#idle-threshold", typed);
      await page.check("#launch-at-login");
      await page.click("#save-btn");
      await waitText(page, "save-ok", "Saved.");
      assert.deepEqual(await calls(page, "save_settings"), [
        { settings: { idle_threshold_minutes: sent, launch_at_login: true, excluded_apps: ["Banking"] } },
      ]);
    });
  }

  test("a failure is shown after its prefix and a later success clears it", async () => {
    const page = await settings({
      save_settings: [{ error: "idle threshold must be a whole number of minutes" }, { result: null }],
    });
    await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
    await page.fill("#idle-threshold", "");
    await page.click("#save-btn");
    await waitText(page, "save-error", "Failed to save: idle threshold must be a whole number of minutes");
    assert.equal(await text(page, "save-ok"), "");
    await page.fill("#idle-threshold", "9");
    await page.click("#save-btn");
    await waitText(page, "save-ok", "Saved.");
    assert.equal(await text(page, "save-error"), "");
  });
});

describe("update check", () => {
  for (const { name, fixture, expected } of [
    {
      name: "an update",
      fixture: { result: { version: "0.3.0", notes: "" } },
      expected: "Version 0.3.0 is ready. Click the Quorvel icon in your menu bar to install it.",
    },
    { name: "none", fixture: { result: null }, expected: "You're on the latest version." },
    {
      name: "offline",
      fixture: { error: "Couldn't reach the update service. Check your connection and try again." },
      expected: "Couldn't reach the update service. Check your connection and try again.",
    },
  ]) {
    test(name, async () => {
      const page = await settings({ check_for_update: { defer: true } });
      await page.click("#check-update-btn");
      assert.equal(await text(page, "update-status"), "Checking…");
      assert.equal(await page.isDisabled("#check-update-btn"), true);
      await settle(page, "check_for_update", fixture);
      await waitText(page, "update-status", expected);
      assert.equal(await page.isEnabled("#check-update-btn"), true);
    });
  }
});

test("screenshot", async () => {
  const page = await settings({ get_settings: { result: { ...STORED, excluded_apps: ["1Password", "Slack"] } } });
  await waitText(page, "app-version", "Quorvel App 0.2.3");
  await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 2);
  await setFixture(page, "check_for_update", { result: null });
  await page.click("#check-update-btn");
  await waitText(page, "update-status", "You're on the latest version.");
  await screenshot(page, "settings");
  assert.deepEqual(page.errors, []);
});
