// The settings page with the fake bridge: the two save rules, the never-capture list, the
// version and the update check.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { calls, screenshot, setFixture, settle, startUi, text, waitForCalls, waitText } from "./harness.mjs";

let ui;
before(async () => {
  ui = await startUi();
});
afterEach(() => ui.closePages());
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

const pickerNames = (page) => page.$$eval("#excluded-picker option", (o) => o.map((x) => x.value));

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
        "This computer's settings file can't be read, so no screenshots are being taken at all. Add your apps again to start a fresh list — the old file is kept beside it as settings.json.unreadable.",
    },
  ]) {
    test(`empty list, exclusions_readable ${JSON.stringify(readable)}`, async () => {
      const page = await settings({ get_settings: { result: { ...STORED, excluded_apps: [] } }, exclusions_readable: readable });
      await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
      assert.deepEqual(await listRows(page), [expected]);
    });
  }
});

describe("a desktop that cannot name the front app", () => {
  const NOTE =
    "This desktop doesn't tell Quorvel which app is in front, so the list can't be checked app by app. While it names any app, no screenshots are taken at all. Your time is still recorded. It doesn't list its windows either, so a listed app's windows can't be painted over one by one.";
  const HIDDEN =
    "Wherever a listed app's windows show on screen beside the app in front, they are painted over in the screenshot, and the block says that parts were hidden.";
  for (const { known, shown, hidden } of [
    { known: { result: false }, shown: true, hidden: false },
    { known: { result: true }, shown: false, hidden: true },
    { known: { error: "no platform" }, shown: false, hidden: false },
  ]) {
    test(`front_app_known ${JSON.stringify(known)}: note ${shown ? "shown" : "hidden"}`, async () => {
      const page = await settings({ front_app_known: known });
      await waitForCalls(page, "front_app_known", 1);
      if (shown) await page.waitForSelector("#front-app-unknown", { state: "visible" });
      // The answer is applied a task after the call at most.
      else await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
      assert.equal(await page.isVisible("#front-app-unknown"), shown);
      if (shown) assert.equal(await text(page, "front-app-unknown"), NOTE);
      assert.equal(await page.isVisible("#windows-hidden"), hidden);
      if (hidden) assert.equal(await text(page, "windows-hidden"), HIDDEN);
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
      {
        settings: {
          idle_threshold_minutes: 25,
          launch_at_login: true,
          excluded_apps: ["Banking", "Slack"],
          blur_screenshots: false,
        },
      },
    ]);
    assert.deepEqual(await pickerNames(page), ["Terminal", "<b>Mail</b>"], "listed apps are not offered");
  });

  test("Add waits for the stored list, so it never saves over it", async () => {
    const page = await settings({ get_settings: [{ defer: true }, { result: STORED }] });
    await page.waitForFunction(() => document.querySelectorAll("#excluded-picker option").length === 4);
    assert.equal(await page.isDisabled("#excluded-add"), true, "disabled before the list is loaded");
    await settle(page, "get_settings", { result: { ...STORED, excluded_apps: ["1Password", "Signal"] } });
    await page.waitForFunction(() => !document.getElementById("excluded-add").disabled);
    await add(page, "Slack");
    await waitText(page, "excluded-status", "Saved.");
    assert.deepEqual((await calls(page, "save_settings"))[0].settings.excluded_apps, ["1Password", "Signal", "Slack"]);
  });

  test("a failed save shows in the danger colour and puts the stored list back", async () => {
    const page = await settings({ save_settings: [{ error: "disk full" }, { result: null }] });
    await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
    const muted = await page.$eval(".help", (el) => getComputedStyle(el).color);
    await add(page, "Banking");
    await waitText(page, "excluded-status", "Could not save this list: disk full");
    assert.deepEqual(await listRows(page), ["Slack"], "the list shows what is stored");
    assert.ok((await pickerNames(page)).includes("Banking"), "offered again");
    const color = await page.$eval("#excluded-status", (el) => getComputedStyle(el).color);
    assert.notEqual(color, muted, "not the muted colour of a success");
    assert.equal(color, await page.$eval("#save-error", (el) => getComputedStyle(el).color), "the error colour");
    await add(page, "Banking");
    await waitText(page, "excluded-status", "Saved.");
    assert.deepEqual(await listRows(page), ["Banking", "Slack"]);
    assert.notEqual(await page.$eval("#excluded-status", (el) => getComputedStyle(el).color), color);
  });

  test("Add and Remove wait while a save is in flight", async () => {
    const page = await settings({ save_settings: { defer: true } });
    await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
    await add(page, "Banking");
    await waitForCalls(page, "save_settings");
    assert.equal(await page.isDisabled("#excluded-add"), true);
    assert.equal(await page.isDisabled("#excluded-list button >> nth=0"), true);
    await settle(page, "save_settings", { result: null });
    await waitText(page, "excluded-status", "Saved.");
    assert.equal(await page.isEnabled("#excluded-add"), true);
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
    assert.equal(await page.locator("#excluded-list li.unreadable").count(), 1, "still unreadable");
    await add(page, "Banking");
    await waitText(page, "excluded-status", "Saved.");
    assert.deepEqual(await listRows(page), ["Banking"]);
    await page.click("#excluded-list .link-button");
    await page.waitForFunction(() => document.querySelectorAll("#excluded-list button").length === 0);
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

describe("the system's bare error texts become sentences naming the file", () => {
  // A text that is not one of the system's bare ones is shown as received.
  for (const [error, sentence] of [
    ["Is a directory", "settings.json is a folder instead of a file."],
    ["Permission denied", "Quorvel is not allowed to write settings.json."],
    ["No space left on device", "The disk that holds settings.json is full."],
    ["Read-only file system", "settings.json is on a disk that can only be read."],
    [
      "could not write /home/a/.config/autostart/x.desktop (Permission denied)",
      "could not write /home/a/.config/autostart/x.desktop (Permission denied)",
    ],
  ]) {
    test(`${error}: the list's status and the Save button's error line`, async () => {
      const page = await settings({ save_settings: { error } });
      await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
      await add(page, "Banking");
      await waitText(page, "excluded-status", "Could not save this list: " + sentence);
      await page.click("#save-btn");
      await waitText(page, "save-error", "Failed to save: " + sentence);
    });
  }
});

describe("Blur screenshots", () => {
  const SENTENCE =
    "When this is on, both images of every screenshot are blurred before they leave this computer, so no text on them can be read while the kind of work still shows.";
  for (const { stored, checked, click, saved } of [
    { stored: undefined, checked: false, click: false, saved: false },
    { stored: true, checked: true, click: false, saved: true },
    { stored: false, checked: false, click: true, saved: true },
    { stored: true, checked: true, click: true, saved: false },
  ]) {
    test(`stored ${stored}, ${click ? "switched" : "left"}: saved as ${saved}`, async () => {
      const page = await settings({ get_settings: { result: { ...STORED, blur_screenshots: stored } } });
      await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
      assert.equal(await page.isChecked("#blur-screenshots"), checked);
      assert.equal(await text(page, "blur-help"), SENTENCE);
      if (click) await page.click("#blur-screenshots");
      await page.click("#save-btn");
      await waitText(page, "save-ok", "Saved.");
      const [call] = await calls(page, "save_settings");
      assert.equal(call.settings.blur_screenshots, saved);
    });
  }

  test("a change to the list keeps the stored choice", async () => {
    const page = await settings({ get_settings: { result: { ...STORED, blur_screenshots: true } } });
    await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
    await add(page, "Banking");
    await waitText(page, "excluded-status", "Saved.");
    const [call] = await calls(page, "save_settings");
    assert.equal(call.settings.blur_screenshots, true);
  });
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
        {
          settings: { idle_threshold_minutes: sent, launch_at_login: true, excluded_apps: ["Banking"], blur_screenshots: false },
        },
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

describe("the idle threshold", () => {
  test("a refused threshold gets a sentence beside the field", async () => {
    const page = await settings({
      save_settings: { error: 'invalid settings: "idle_threshold_minutes" must be an unsigned 32-bit integer' },
    });
    await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 1);
    await page.fill("#idle-threshold", "");
    await page.click("#save-btn");
    await waitText(page, "idle-threshold-error", "Enter a whole number of minutes from 1 to 60.");
    assert.equal(await text(page, "save-error"), "", "no raw command text");
    assert.equal(await page.evaluate(() => document.activeElement.id), "idle-threshold");
    assert.equal(await page.getAttribute("#idle-threshold", "aria-invalid"), "");
    await setFixture(page, "save_settings", { result: null });
    await page.fill("#idle-threshold", "12");
    await page.press("#idle-threshold", "Enter");
    await waitText(page, "save-ok", "Saved.");
    assert.equal(await text(page, "idle-threshold-error"), "");
    assert.equal(await page.getAttribute("#idle-threshold", "aria-invalid"), null);
    assert.equal((await calls(page, "save_settings")).at(-1).settings.idle_threshold_minutes, 12, "Enter saves");
  });
});

describe("update check", () => {
  for (const { name, fixture, expected, platform } of [
    {
      name: "an update on Linux: the icon is in the panel's tray",
      fixture: { result: { version: "0.3.0", notes: "" } },
      expected: "Version 0.3.0 is ready. Click the Quorvel icon in your system tray to install it.",
    },
    {
      name: "an update on a Mac: the icon is in the menu bar",
      platform: "MacIntel",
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
      const before = (p) =>
        platform &&
        p.addInitScript((value) => Object.defineProperty(Navigator.prototype, "platform", { get: () => value }), platform);
      const page = await settings({ check_for_update: { defer: true } }, { before });
      await page.click("#check-update-btn");
      assert.equal(await text(page, "update-status"), "Checking…");
      assert.equal(await page.isDisabled("#check-update-btn"), true);
      await settle(page, "check_for_update", fixture);
      await waitText(page, "update-status", expected);
      assert.equal(await page.isEnabled("#check-update-btn"), true);
    });
  }
});

test("screen readers: named Remove buttons and announced lines", async () => {
  const page = await settings({ get_settings: { result: { ...STORED, excluded_apps: ["1Password", "Slack"] } } });
  await page.waitForFunction(() => document.querySelectorAll("#excluded-list li").length === 2);
  await page.getByRole("button", { name: "Remove Slack" }).click();
  await waitText(page, "excluded-status", "Saved.");
  assert.deepEqual(await listRows(page), ["1Password"]);
  const roles = await page.evaluate(() =>
    ["excluded-status", "save-error", "save-ok", "update-status", "idle-threshold-error"].map(
      (id) => document.getElementById(id).getAttribute("role"),
    ),
  );
  assert.deepEqual(roles, ["status", "alert", "status", "status", "alert"]);
});

test("the window grows to show Save, the version and the update answer, within the screen", async () => {
  for (const { availHeight, fits } of [
    { availHeight: 1000, fits: true },
    { availHeight: 600, fits: false },
  ]) {
    const page = await settings({}, { viewport: { width: 360, height: 420 }, availHeight });
    await waitText(page, "app-version", "Quorvel App 0.2.3");
    await page.click("#check-update-btn");
    await waitText(page, "update-status", "You're on the latest version.");
    await page.waitForFunction(() => window.__sizes.length > 0);
    const size = await page.evaluate(() => window.__sizes.at(-1));
    await page.setViewportSize(size);
    const bottom = await page.$eval("#update-status", (el) => {
      window.scrollTo(0, 0);
      return el.getBoundingClientRect().bottom;
    });
    assert.equal(size.width, 360);
    assert.ok(size.height <= availHeight - 80, `${size.height} within the screen`);
    assert.equal(bottom <= size.height, fits, `update answer at ${bottom} in a window of ${size.height}`);
  }
});

test("a short window scrolls with the slim scrollbar, and its content keeps its width", async () => {
  const widths = [];
  for (const height of [900, 300]) {
    const page = await settings({}, { viewport: { width: 360, height } });
    await waitText(page, "app-version", "Quorvel App 0.2.3");
    widths.push(
      await page.evaluate(() => ({
        scrolls: document.scrollingElement.scrollHeight > innerHeight,
        scrollbar: innerWidth - document.documentElement.clientWidth,
        save: document.getElementById("save-btn").getBoundingClientRect().width,
      })),
    );
  }
  assert.deepEqual(
    widths.map((w) => w.scrolls),
    [false, true],
  );
  assert.equal(widths[1].scrollbar, 8, "slim scrollbar");
  assert.equal(widths[1].save, widths[0].save, "the Save button keeps its width");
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
