// The example site in a real browser: starts the real hearth binary in a fresh
// copy of www/ on port 0, drives the system Chromium (headless) through
// playwright-core, and checks what a visitor sees and what the operator reads
// on hearth's console.
//
// Usage: node site.test.mjs HEARTH_BINARY SITE_DIR SCREENSHOT_PNG
//   HEARTH_BINARY   the hearth executable to run
//   SITE_DIR        the site to copy (the repository's www/)
//   SCREENSHOT_PNG  where the screenshot of the rendered home page is saved
//
// Chromium is taken from $CHROMIUM, else from PATH (chromium, chromium-browser,
// google-chrome). Without one the test exits 77, which CTest reports as skipped;
// scripts/install-browser-deps installs Debian's chromium, nodejs and npm and
// the pinned playwright-core, a version that runs on Debian 12's Node.js 18.
// Playwright never downloads a browser here.
//
// Exit status: 0 passed, 1 failed, 77 skipped.

import { spawn } from "node:child_process";
import { accessSync, constants, cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { createRequire } from "node:module";

const skip_code = 77;
const whole_test_timeout_ms = 90_000;
const launch_timeout_ms = 15_000;
const exit_timeout_ms = 10_000;  // grace (2 s) and mercy (3 s) fit well inside

if (process.argv.length !== 5) {
  console.error("usage: node site.test.mjs HEARTH_BINARY SITE_DIR SCREENSHOT_PNG");
  process.exit(2);
}
// Absolute, because hearth runs in a temporary working directory.
const [hearth_binary, site_source, screenshot_path] = process.argv.slice(2).map((a) => resolve(a));

// --- finding the browser -----------------------------------------------------

function is_executable_file(path) {
  try {
    accessSync(path, constants.X_OK);
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

function find_on_path(names) {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir, name);
      if (dir && is_executable_file(candidate)) return candidate;
    }
  }
  return null;
}

const chromium_path = process.env.CHROMIUM || find_on_path(["chromium", "chromium-browser", "google-chrome"]);
if (!chromium_path) {
  console.log("SKIP: no Chromium found (set CHROMIUM or put chromium on PATH; " +
              "scripts/install-browser-deps installs Debian's chromium)");
  process.exit(skip_code);
}

// playwright-core lives next to this file (test/browser/node_modules). Missing it
// is a broken checkout, not a reason to skip: Chromium is there to be driven.
let chromium;
try {
  const require = createRequire(import.meta.url);
  ({ chromium } = require("playwright-core"));
} catch (failure) {
  console.error(`FAIL: playwright-core is not installed next to ${import.meta.url}: ` +
                `run scripts/install-browser-deps (${failure.message})`);
  process.exit(1);
}

// --- the site and the server -------------------------------------------------

const strip_escapes = (text) => text.replace(/\x1b\[[0-9;]*m/g, "");

// Every HEARTH_ variable of the caller is dropped, so that the run sees the
// built-in defaults plus the port; HEARTH_CONFIG names a file that does not
// exist, so that no Hearth.toml in a parent of the temporary directory applies.
function hearth_environment(work_dir) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (!name.toUpperCase().startsWith("HEARTH_")) env[name] = value;
  }
  env.HEARTH_PORT = "0";
  env.HEARTH_CONFIG = join(work_dir, "no-such-Hearth.toml");
  return env;
}

// The PID of the hearth this test started, while it runs: the watchdog below
// ends it when the test itself runs out of time.
let running_pid = null;

class RunningHearth {
  constructor(binary, work_dir) {
    this.output = "";
    this.child = spawn(binary, [], { cwd: work_dir, env: hearth_environment(work_dir),
                                     stdio: ["ignore", "pipe", "pipe"] });
    running_pid = this.child.pid;
    // Not events.once: that would reject on "error" too, which is handled below.
    this.exited = new Promise((done) => this.child.on("exit", (code, signal) => {
      running_pid = null;
      done({ code, signal });
    }));
    this.spawn_failed = false;
    this.child.on("error", (failure) => {
      this.spawn_failed = true;
      this.output += `could not start ${binary}: ${failure.message}\n`;
    });
    const collect = (chunk) => { this.output += strip_escapes(chunk.toString("utf8")); };
    this.child.stdout.on("data", collect);
    this.child.stderr.on("data", collect);
  }

  // The origin from the launch line, "Hearth has launched from http://ADDR:PORT".
  async origin() {
    const deadline = Date.now() + launch_timeout_ms;
    while (Date.now() < deadline) {
      const match = /Hearth has launched from (http:\/\/[0-9.]+:(\d+))/.exec(this.output);
      if (match && match[2] !== "0") return match[1];
      if (this.child.exitCode !== null || this.spawn_failed) break;
      await new Promise((done) => setTimeout(done, 50));
    }
    throw new Error(`no launch line (hearth ${this.spawn_failed ? "did not start" : "exited or took longer than " +
                    launch_timeout_ms + " ms"}); its output:\n${this.output}`);
  }

  // SIGINT by PID, then a bounded wait; SIGKILL only when the wait runs out.
  async stop() {
    if (this.spawn_failed) return { code: null, signal: null };
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    process.kill(this.child.pid, "SIGINT");
    let timer;
    const timed_out = new Promise((done) => { timer = setTimeout(() => done(null), exit_timeout_ms); });
    const result = await Promise.race([this.exited, timed_out]);
    clearTimeout(timer);  // a pending timer would keep this process alive for its full length
    if (result) return result;
    process.kill(this.child.pid, "SIGKILL");
    await this.exited;
    return { code: null, signal: "SIGKILL", timed_out: true };
  }
}

// --- checks ------------------------------------------------------------------

const failures = [];
function check(condition, what) {
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
  if (!condition) failures.push(what);
}

// The colour that style.css gives h1, as the browser reports it: --ember.
function expected_h1_color(css) {
  const ember = /--ember:\s*#([0-9a-fA-F]{6})/.exec(css);
  if (!ember) throw new Error("style.css defines no --ember colour");
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(ember[1].slice(i, i + 2), 16));
  return `rgb(${r}, ${g}, ${b})`;
}

// Width and height from the PNG's IHDR chunk.
function png_size(bytes) {
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// The first h1 of the page as the browser rendered it.
function rendered_h1(page) {
  return page.locator("h1").first().evaluate((h1) => ({ text: h1.textContent, color: getComputedStyle(h1).color }));
}

function heading_of(html) {
  const match = /<h1>([^<]*)<\/h1>/.exec(html);
  if (!match) throw new Error("page has no <h1>");
  return match[1];
}

// --- the test ------------------------------------------------------------------

async function main() {
  const work_dir = mkdtempSync(join(tmpdir(), "hearth-browser-"));
  let hearth = null;
  let browser = null;
  try {
    cpSync(site_source, join(work_dir, "www"), { recursive: true });
    const site = join(work_dir, "www");
    const h1_color = expected_h1_color(readFileSync(join(site, "static/style.css"), "utf8"));
    const logo = png_size(readFileSync(join(site, "static/images/ember.png")));
    const not_found_heading = heading_of(readFileSync(join(site, "error/404.html"), "utf8"));

    hearth = new RunningHearth(hearth_binary, work_dir);
    const origin = await hearth.origin();
    console.log(`hearth serves ${site} at ${origin}; chromium is ${chromium_path}`);

    const flags = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync"];
    browser = await chromium.launch({ executablePath: chromium_path, headless: true, args: flags,
                                      timeout: 30_000 });
    const page = await browser.newPage({ viewport: { width: 900, height: 600 } });
    page.setDefaultTimeout(15_000);
    const answered = new Map();  // path -> status, for every response the page received
    page.on("response", (response) => answered.set(new URL(response.url()).pathname, response.status()));

    // The home page, with its stylesheet and its image.
    const home = await page.goto(`${origin}/`, { waitUntil: "load" });
    check(home?.status() === 200, `GET / answers 200 (got ${home?.status()})`);
    check(answered.get("/style.css") === 200, `the stylesheet was loaded (status ${answered.get("/style.css")})`);
    check(answered.get("/images/ember.png") === 200,
          `the image was loaded (status ${answered.get("/images/ember.png")})`);
    check((await page.title()).startsWith("Hearth"), `the title is the home page's (${await page.title()})`);
    const home_h1 = await rendered_h1(page);
    check(home_h1.text === "Welcome to Hearth", `the heading reads "${home_h1.text}"`);
    check(home_h1.color === h1_color, `style.css colours the heading ${h1_color} (computed ${home_h1.color})`);
    const header_display = await page.locator("header").evaluate((header) => getComputedStyle(header).display);
    check(header_display === "flex", `style.css lays out the header as flex (computed ${header_display})`);
    const image = await page.locator("#logo").evaluate(
        (img) => ({ complete: img.complete, width: img.naturalWidth, height: img.naturalHeight }));
    check(image.complete && image.width === logo.width && image.height === logo.height,
          `the image decoded at ${logo.width}x${logo.height} ` +
              `(naturalWidth ${image.width}, naturalHeight ${image.height})`);

    mkdirSync(dirname(screenshot_path), { recursive: true });
    await page.screenshot({ path: screenshot_path, fullPage: true });
    console.log(`screenshot of the home page: ${screenshot_path}`);

    // A visitor follows the link to the missing page.
    const [missing] = await Promise.all([page.waitForNavigation({ waitUntil: "load" }),
                                         page.getByRole("link", { name: "A missing page" }).click()]);
    check(new URL(page.url()).pathname === "/no-such-page", `the link leads to ${page.url()}`);
    check(missing?.status() === 404, `the missing page answers 404 (got ${missing?.status()})`);
    const missing_h1 = await rendered_h1(page);
    check(missing_h1.text === not_found_heading, `the site's 404 page shows "${missing_h1.text}"`);
    check(missing_h1.color === h1_color, `the 404 page is styled by style.css too (computed ${missing_h1.color})`);

    await browser.close();
    browser = null;

    // What the operator read on hearth's console meanwhile.
    const console_lines = hearth.output;
    if (process.env.HEARTH_BROWSER_TEST_VERBOSE) console.log(console_lines);
    // A request line is the method, the path and the preferred type of the
    // Accept header ("GET /style.css text/css:"), its sub-messages follow.
    const console_shows = [
      [/^GET \/ \S*:$/m, "GET / (the home page)"],
      [/^GET \/style\.css\b/m, "GET /style.css"],
      [/^GET \/images\/ember\.png\b/m, "GET /images/ember.png"],
      [/^GET \/no-such-page\b/m, "GET /no-such-page"],
      [/No matching routes for GET \/no-such-page\b/, "No matching routes for GET /no-such-page"],
      [/^ +>> Responding with registered \(not_found\) 404 catcher\.$/m,
       "Responding with registered (not_found) 404 catcher."],
    ];
    for (const [pattern, what] of console_shows) {
      check(pattern.test(console_lines), `hearth's console shows "${what}"`);
    }

    const exit = await hearth.stop();
    check(exit.code === 0 && !exit.timed_out,
          `hearth stops on SIGINT with status 0 (code ${exit.code}, signal ${exit.signal})`);
    hearth = null;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (hearth) await hearth.stop().catch(() => {});
    rmSync(work_dir, { recursive: true, force: true });
  }
  if (failures.length > 0) {
    console.log(`${failures.length} check(s) failed:\n  ${failures.join("\n  ")}`);
    return 1;
  }
  console.log("all checks passed");
  return 0;
}

const guard = setTimeout(() => {
  console.error(`FAIL: the test did not finish within ${whole_test_timeout_ms} ms`);
  if (running_pid) process.kill(running_pid, "SIGKILL");
  process.exit(1);
}, whole_test_timeout_ms);

main().then((code) => {
  clearTimeout(guard);
  process.exitCode = code;
}, (failure) => {
  clearTimeout(guard);
  console.error(`FAIL: ${failure.stack ?? failure}`);
  process.exitCode = 1;
});
