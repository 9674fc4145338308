// Shared set-up of the browser tests: a loopback static server for tracker-app/ui (with the
// fake bridge at /bridge.js and the fonts from node_modules), one headless Chromium, and page
// helpers.
import { createServer } from "node:http";
import { readFile, mkdir } from "node:fs/promises";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";

const UI_ROOT = resolve(fileURLToPath(new URL("..", import.meta.url)));
const FAKE_BRIDGE = join(UI_ROOT, "tests", "fake-bridge.js");
const FONT_ROOT = join(UI_ROOT, "node_modules", "@fontsource", "space-grotesk", "files");
export const ARTIFACTS = process.env.UI_ARTIFACTS || "/tmp/quorvel-ui-artifacts";
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const AXE_SOURCE = readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// The rules every rendered state must pass: WCAG 2.x levels A and AA, and the landmark and
// heading notes of axe's best practices.
const AXE_RULES = {
  runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"] },
};

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};

function fileFor(urlPath) {
  if (urlPath === "/bridge.js") return FAKE_BRIDGE;
  if (urlPath.startsWith("/fonts/")) return join(FONT_ROOT, urlPath.slice("/fonts/".length));
  const path = normalize(join(UI_ROOT, urlPath));
  return path.startsWith(UI_ROOT + sep) && !path.includes(`${sep}node_modules${sep}`) ? path : null;
}

function startServer() {
  const server = createServer(async (request, response) => {
    const urlPath = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
    const file = fileFor(urlPath);
    try {
      if (!file) throw new Error("outside");
      const body = await readFile(file);
      response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

// Starts the server and the browser; returns { open, closePages, close, base }.
export async function startUi() {
  const server = await startServer();
  const base = `http://127.0.0.1:${server.address().port}`;
  // Chromium's sandbox cannot run as root; everyone else keeps it.
  // Scrollbars are drawn as in the application's web view, where they take room (headless
  // Chromium hides them by default).
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    chromiumSandbox: process.getuid?.() !== 0,
    ignoreDefaultArgs: ["--hide-scrollbars"],
  });
  const pages = [];

  // Opens `path` with the given command fixtures. Options: viewport, availHeight (the screen's
  // available height; 0 makes it unreadable), clock (Playwright's fake clock, paused once the page is
  // loaded), before
  // (a function run before navigation, given the page).
  async function open(path, fixtures = {}, options = {}) {
    const context = await browser.newContext({
      viewport: options.viewport ?? { width: 352, height: 900 },
      locale: "en-GB",
      timezoneId: "UTC",
    });
    // Every wait ends as soon as its condition holds; the limit only bounds a real failure, and
    // is wide because a loaded machine (parallel builds, a dozen desktops) runs Chromium slowly.
    context.setDefaultTimeout(30000);
    const page = await context.newPage();
    pages.push(context);
    page.errors = [];
    page.on("pageerror", (error) => page.errors.push(error));
    await page.addInitScript(
      ({ fixtures: f, availHeight }) => {
        window.__fixtures = f;
        if (availHeight !== undefined) {
          Object.defineProperty(window.screen, "availHeight", { get: () => availHeight });
        }
      },
      { fixtures, availHeight: options.availHeight },
    );
    page.usesClock = Boolean(options.clock);
    if (options.clock) await page.clock.install();
    if (options.before) await options.before(page);
    await page.goto(base + path);
    if (options.clock) {
      // From here on time moves only through page.clock.runFor.
      const now = await page.evaluate(() => Date.now());
      await page.clock.pauseAt(now + 1000);
    }
    return page;
  }

  // Closes the pages opened so far, after checking each page's last state with axe-core. Run
  // after each test: every open page keeps its timers and renderer, and dozens of them make the
  // last tests' page loads slow on a loaded machine.
  async function closePages() {
    const open = pages.splice(0);
    const faults = [];
    for (const context of open) {
      for (const page of context.pages()) {
        faults.push(...(await accessFaults(page).catch((error) => [`axe-core did not run: ${error.message}`])));
      }
    }
    for (const context of open) await context.close().catch(() => {});
    if (faults.length > 0) throw new Error("axe-core:\n" + faults.join("\n"));
  }

  async function close() {
    await closePages();
    await browser.close();
    await new Promise((done) => server.close(done));
  }

  return { open, closePages, close, base };
}

// Opens the popover page and waits for its first view refresh to size the window.
export async function openPopover(ui, fixtures, options) {
  const page = await ui.open("/index.html", fixtures, options);
  await waitForCalls(page, "anchor_popover_to_tray");
  return page;
}

// axe-core's findings on the page as it is now, one line per element: "rule: target (page)".
// axe-core waits on timers, so a page on the paused fake clock runs on real time from here on.
export async function accessFaults(page) {
  if (page.usesClock) await page.clock.resume();
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: await AXE_SOURCE });
  const result = await page.evaluate((options) => window.axe.run(document, options), AXE_RULES);
  const where = new URL(page.url()).pathname;
  return result.violations.flatMap((rule) =>
    rule.nodes.map((node) => `${rule.id}: ${node.target.join(" ")} (${where}) ${node.failureSummary ?? ""}`),
  );
}

export async function calls(page, command) {
  const all = await page.evaluate(() => window.__calls);
  return command ? all.filter((call) => call.command === command).map((call) => call.args) : all;
}

export function emit(page, event, payload = null) {
  return page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
}

export function setFixture(page, command, fixture) {
  return page.evaluate(([c, f]) => {
    window.__fixtures[c] = f;
  }, [command, fixture]);
}

export function settle(page, command, fixture) {
  return page.evaluate(([c, f]) => window.__settle(c, f), [command, fixture]);
}

// Saves a screenshot of the page as an artifact; a page that sized its window through the
// bridge is shot at that size.
export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  const size = await page.evaluate(() => window.__sizes?.at(-1));
  if (size) await page.setViewportSize(size);
  const path = join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

export async function waitForCalls(page, command, count = 1) {
  await page.waitForFunction(
    ([c, n]) => window.__calls.filter((call) => call.command === c).length >= n,
    [command, count],
  );
  return calls(page, command);
}

export function text(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}

export function isShown(page, id) {
  return page.locator(`#${id}`).isVisible();
}

export function waitShown(page, id, shown = true) {
  return page.locator(`#${id}`).waitFor({ state: shown ? "visible" : "hidden" });
}

export function waitText(page, id, expected) {
  return page.waitForFunction(([i, t]) => document.getElementById(i)?.textContent === t, [id, expected]);
}
