// End-to-end harness: sablo-desktop from the bundle, driven through WebKitWebDriver.
//
//   const sablo = await startSablo({ signedIn: true });
//   const status = await sablo.invoke("status");          // { ok, value } or { ok: false, error }
//   const pick = sablo.invokeLater("select_input");        // a call that waits on a panel
//   await sablo.feedPanel("/path/to/photo.png");            // types the path into the panel
//   await sablo.screenshot("import");                       // build/screenshots/import.png
//   const code = await sablo.closeWindow();                 // the close button; the exit status
//
// Run the tests under `xvfb-run -a dbus-run-session`; CTest does (tests/CMakeLists.txt). The
// harness reads SABLO_BUILD_DIR, SABLO_SOURCE_DIR and SABLO_IDENTIFIER from the environment.
// Each failing test of a file that imports it leaves a record in build/e2e-failures/.

import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { afterEach, beforeEach } from "node:test";
import { promisify } from "node:util";
import { Builder, By } from "selenium-webdriver";

const run = promisify(execFile);
const here = path.dirname(new URL(import.meta.url).pathname);

export const buildDir = process.env.SABLO_BUILD_DIR ?? path.resolve(here, "../../build");
export const sourceDir = process.env.SABLO_SOURCE_DIR ?? path.resolve(here, "../..");
export const identifier = process.env.SABLO_IDENTIFIER ?? "example.sablo.desktop";
export const bundleDir = path.join(buildDir, "bundle", "Sablo");
export const desktopProgram = path.join(bundleDir, "sablo-desktop");
export const screenshotDir = path.join(buildDir, "screenshots");
export const failureDir = path.join(buildDir, "e2e-failures");
export const pageOrigin = "sablo://localhost";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Keeps `count` processors busy until stop() ends the children. */
export function keepBusy(count) {
  const children = Array.from({ length: count }, () => spawn("yes", [], { stdio: ["ignore", "ignore", "ignore"] }));
  return {
    stop() {
      for (const child of children) if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

/** The first frame's luma plane of a video, with its stored size and sample aspect ratio. */
export async function firstFrame(file) {
  const { stdout: probe } = await run("ffprobe", ["-v", "error", "-select_streams", "v:0",
    "-show_entries", "stream=width,height,sample_aspect_ratio", "-of", "json", file]);
  const { width, height, sample_aspect_ratio: sar } = JSON.parse(probe).streams[0];
  const { stdout } = await run("ffmpeg", ["-loglevel", "error", "-i", file, "-frames:v", "1",
    "-f", "rawvideo", "-pix_fmt", "gray", "-"], { encoding: "buffer", maxBuffer: 64 << 20 });
  const column = (x) => {
    let sum = 0;
    for (let y = 0; y < height; y++) sum += stdout[y * width + x];
    return sum / height;
  };
  return { width, height, sar, column };
}

/** A free TCP port on 127.0.0.1. */
export async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const connected = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => {
        socket.destroy();
        resolve(true);
      });
      socket.once("error", () => resolve(false));
    });
    if (connected) return;
    await sleep(50);
  }
  throw new Error(`nothing listens on port ${port}`);
}

/** Waits until `probe()` gives a truthy value, and gives it. */
export async function waitFor(probe, { timeoutMs = 10000, intervalMs = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

/**
 * Whether the page holds an element matching `css` now. Asked in the page, not through element
 * handles: an element that the page takes away between the driver's look-up and its handle
 * fails the look-up as a stale reference.
 */
export const present = (driver, css) =>
  driver.executeScript("return document.querySelector(arguments[0]) !== null", css);

/** What `probe()` gives, or null when an element it used was taken away by the page meanwhile. */
async function unlessStale(probe) {
  try {
    return await probe();
  } catch (error) {
    if (error?.name === "StaleElementReferenceError") return null;
    throw error;
  }
}

/** The button whose text or accessible name is `text`. */
export function buttonNamed(text) {
  return By.xpath(`//button[normalize-space(.)=${JSON.stringify(text)} or @aria-label=${JSON.stringify(text)}]`);
}

/**
 * Clicks the button named `text` once it is there and enabled. A button that the page renders
 * anew between the look-up and the click is looked up again.
 */
export async function clickButton(driver, text) {
  await waitFor(() => unlessStale(async () => {
    const [found] = await driver.findElements(buttonNamed(text));
    if (!found || !(await found.isEnabled())) return false;
    await found.click();
    return true;
  }), { timeoutMs: 30000, what: `an enabled button "${text}"` });
}

/**
 * Chooses `value` in the select named `label` once the user could: when it is there and enabled.
 * Its list is a native menu that WebDriver cannot reach, so the choice is made as that menu would.
 */
export async function choose(driver, label, value) {
  await waitFor(() => driver.executeScript(`const select = document.querySelector('select[aria-label="' + arguments[0] + '"]');
    if (!select || select.disabled) return false;
    select.focus();
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, arguments[1]);
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;`, label, value), { timeoutMs: 60000, what: `an enabled "${label}"` });
}

export async function xdotool(...args) {
  const { stdout } = await run("xdotool", args, { timeout: 20000 });
  return stdout.trim();
}

/**
 * Every visible X window of the program (its WM_CLASS is the program's name), or only those of
 * its process `pid` where more than one runs.
 */
export async function programWindows(pid) {
  try {
    return (await xdotool("search", "--all", "--onlyvisible", ...(pid ? ["--pid", String(pid)] : []), "--class", "sablo-desktop"))
      .split("\n")
      .filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when it finds nothing
  }
}

/** The process id of the bundle's program started with the exit file `exitFile`, or null. */
export function programPid(exitFile) {
  const program = fs.realpathSync(desktopProgram);
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== program) continue;
      const environment = fs.readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (environment.includes(`SABLO_EXIT_FILE=${exitFile}`)) return Number(entry);
    } catch {
      // ended meanwhile, or another user's
    }
  }
  return null;
}

/** A screenshot of the whole display (native dialogs included) into build/screenshots/. */
export async function screenshot(name, dir = screenshotDir) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await run("import", ["-window", "root", file], { timeout: 20000 });
  return file;
}

/** Media types and the scheme that the stand-in default application opens. */
export const openerTypes = [
  "x-scheme-handler/https", "image/png", "image/jpeg", "video/mp4", "video/quicktime",
  "video/x-matroska",
];

/**
 * Registers a stand-in default application in `home` (a .desktop file in its data folder, made
 * the default in its mimeapps.list), as the system's handler for web addresses and media files.
 * It appends each address it is given to $SABLO_E2E_OPENED, then stays running for
 * $SABLO_E2E_OPENER_WAIT seconds, as a browser or player would, and appends the address to
 * $SABLO_E2E_OPENED.ended as it ends.
 */
function registerOpener(home) {
  const script = path.join(home, "record-open");
  fs.writeFileSync(script, [
    "#!/bin/sh",
    "exec </dev/null >/dev/null 2>&1",
    '[ -n "$SABLO_E2E_OPENED" ] && printf \'%s\\n\' "$@" >> "$SABLO_E2E_OPENED"',
    '[ -n "$SABLO_E2E_OPENER_WAIT" ] && sleep "$SABLO_E2E_OPENER_WAIT"',
    '[ -n "$SABLO_E2E_OPENED" ] && printf \'%s\\n\' "$@" >> "$SABLO_E2E_OPENED.ended"',
    "exit 0",
    "",
  ].join("\n"), { mode: 0o755 });
  const applications = path.join(home, ".local", "share", "applications");
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(path.join(applications, "sablo-e2e-opener.desktop"), [
    "[Desktop Entry]",
    "Type=Application",
    "Name=Sablo test opener",
    `Exec=${script} %u`,
    "NoDisplay=true",
    `MimeType=${openerTypes.join(";")};`,
    "",
  ].join("\n"));
  const config = path.join(home, ".config");
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, "mimeapps.list"),
    ["[Default Applications]", ...openerTypes.map((type) => `${type}=sablo-e2e-opener.desktop`), ""].join("\n"));
}

/** A private home folder for one run, with the XDG folders inside it and a default opener. */
export function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "sablo-e2e-"));
  registerOpener(home);
  return {
    home,
    env: {
      HOME: home,
      XDG_DATA_HOME: path.join(home, ".local", "share"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      XDG_CONFIG_HOME: path.join(home, ".config"),
    },
    dataDir: path.join(home, ".local", "share", identifier),
  };
}

/** Writes a session.json that load_session accepts: a well-formed token valid for `seconds`. */
export function writeSession(dataDir, seconds = 3600) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const token = "e2eSessionToken_".padEnd(43, "A");
  const file = path.join(dataDir, "session.json");
  const record = { token, expires_at: Math.floor(Date.now() / 1000) + seconds };
  fs.writeFileSync(file, JSON.stringify(record), { mode: 0o600 });
  return token;
}

/**
 * The stand-in service on free loopback ports (development builds). `stop()` ends it;
 * `control(command)` posts to its control port.
 */
export async function startStandIn() {
  const script = path.join(sourceDir, "tools", "stand-in", "stand_in.py");
  const child = spawn("python3", [script, "--certs", path.join(buildDir, "stand-in")], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const end = text.indexOf("\n");
      if (end >= 0) resolve(text.slice(0, end));
    });
    child.once("exit", (code) => reject(new Error(`stand-in ended with ${code}`)));
  });
  const { port, control_port: controlPort } = JSON.parse(line);
  return {
    port,
    controlPort,
    async control(command) {
      const response = await fetch(`http://127.0.0.1:${controlPort}/control`, {
        method: "POST",
        body: JSON.stringify(command),
      });
      return response.json();
    },
    async stop() {
      child.kill("SIGTERM");
      if (child.exitCode === null) await once(child, "exit");
    },
  };
}

// Calls a command the way web/src/bridge.ts does: an event on the document that the relay takes.
const INVOKE_SCRIPT = `
  const [cmd, args, done] = arguments;
  const id = 1e9 + Math.floor(Math.random() * 1e6);
  const onReply = (event) => {
    const reply = JSON.parse(event.detail);
    if (reply.id !== id) return;
    document.removeEventListener("sablo:reply", onReply);
    done(event.detail);
  };
  document.addEventListener("sablo:reply", onReply);
  const request = new CustomEvent("sablo:invoke",
    { detail: JSON.stringify({ id, cmd, args }), cancelable: true });
  if (document.dispatchEvent(request)) {
    document.removeEventListener("sablo:reply", onReply);
    done(JSON.stringify({ id, ok: false, unavailable: true }));
  }`;

const MEDIA_ORIGIN_SCRIPT = `
  let origin = null;
  const take = (event) => { origin = event.detail; };
  document.addEventListener("sablo:media-origin-answer", take);
  document.dispatchEvent(new CustomEvent("sablo:media-origin"));
  document.removeEventListener("sablo:media-origin-answer", take);
  return origin;`;

// The programs started and not stopped yet; a failing test was talking to the last of them.
const running = [];
let started = 0;
// Each path given to a file panel, by any program: how many times, and whether the panel closed.
const panelAnswers = [];

/** What `promise` gives, or `{ unanswered }` once it has taken `ms`, or `{ failed }` with its error. */
async function within(ms, what, promise) {
  let timer;
  try {
    return await Promise.race([
      promise,
      new Promise((resolve) => (timer = setTimeout(() => resolve({ unanswered: `${what} after ${ms} ms` }), ms))),
    ]);
  } catch (error) {
    return { failed: `${what}: ${error.message}` };
  } finally {
    clearTimeout(timer);
  }
}

const PAGE_STATE_SCRIPT = `
  const text = (css) => document.querySelector(css)?.textContent ?? null;
  const video = document.querySelector("video.media");
  return {
    url: location.href,
    toast: text(".toast-message .toast-text"),
    previewTag: text(".preview-tag"),
    previewFallback: document.querySelector(".preview-fallback") !== null,
    video: video && { src: video.src, readyState: video.readyState, networkState: video.networkState,
      videoWidth: video.videoWidth, videoHeight: video.videoHeight, currentTime: video.currentTime,
      paused: video.paused, error: video.error && { code: video.error.code, message: video.error.message } },
    disabledButtons: [...document.querySelectorAll("button:disabled")].map((b) => b.textContent.trim() || b.ariaLabel),
    text: document.body?.innerText.slice(0, 4000) ?? null,
  };`;

/**
 * Writes what tells a program fault from a test fault into `dir`: the whole display (an open
 * panel included) and the web view's own picture, the page's toast, preview and video with a
 * fresh `status`, the program's windows and every answer given to its file panels, and what the
 * program and the driver printed. Each part has its own time limit, since the program may hang.
 */
export async function recordFailure(dir, { sablo = running.at(-1), answers = panelAnswers } = {}) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const write = (name, value) =>
    fs.writeFileSync(path.join(dir, name), typeof value === "string" ? value : `${JSON.stringify(value, null, 2)}\n`);
  await within(20000, "the display", screenshot("display", dir));
  const windows = await within(20000, "the windows", (async () => {
    const ids = await programWindows();
    return Promise.all(ids.map(async (id) => ({ id, name: await xdotool("getwindowname", id).catch(() => null) })));
  })());
  const panels = { windows, panelOpen: Array.isArray(windows) && windows.some((w) => w.name !== "Sablo Desktop"), answers };
  for (const answer of answers) {
    if (answer.screenshot && fs.existsSync(answer.screenshot)) {
      fs.copyFileSync(answer.screenshot, path.join(dir, path.basename(answer.screenshot)));
    }
  }
  write("panel.json", panels);
  if (!sablo) return;
  write("program.txt", `program ${sablo.number} of this file, process ${sablo.pid()}\n`);
  const picture = await within(20000, "the page's picture", sablo.driver.takeScreenshot());
  if (typeof picture === "string") fs.writeFileSync(path.join(dir, "page.png"), Buffer.from(picture, "base64"));
  write("page.json", {
    page: await within(20000, "the page's state", sablo.driver.executeScript(PAGE_STATE_SCRIPT)),
    status: await within(20000, "status", sablo.invoke("status")),
    exitStatus: fs.existsSync(sablo.exitFile) ? fs.readFileSync(sablo.exitFile, "utf8").trim() : null,
  });
  write("output.log", sablo.output());
}

/**
 * For every test of the file `name` that fails, keeps a record of the program as the failure
 * left it in build/e2e-failures/<name>/<test>/ (see recordFailure). The file's records of an
 * earlier run are removed first.
 */
function recordFailures(name) {
  const dir = path.join(failureDir, name);
  fs.rmSync(dir, { recursive: true, force: true });
  let firstAnswer = 0;
  beforeEach(() => {
    firstAnswer = panelAnswers.length;
  });
  afterEach(async (t) => {
    if (t.passed) return;
    const name = t.name.replace(/[^A-Za-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 80);
    const where = path.join(dir, name);
    await recordFailure(where, { answers: panelAnswers.slice(firstAnswer) });
    console.log(`# what the failure left: ${where}`);
  });
}

// Every test file that uses the harness keeps its failures, whoever wrote it.
const testFile = process.argv[1] ?? "";
if (testFile.endsWith(".test.mjs")) recordFailures(path.basename(testFile, ".test.mjs"));

/**
 * Ends a test file's program and then its stand-in, whatever fails on the way. Closing the
 * window first lets the program end before its home folder is removed; the stand-in must go in
 * any case, or node waits on it until CTest stops it.
 */
export async function stopAll(sablo, standIn) {
  try {
    if (sablo) await sablo.closeWindow().catch(() => {});
    await sablo?.stop();
  } finally {
    await standIn?.stop();
  }
}

/**
 * Starts sablo-desktop from the bundle under WebKitWebDriver and waits for its page.
 * Options: args (extra program arguments), env (extra environment), signedIn (write a valid
 * session.json first), standIn (a running stand-in to point the program at), home (reuse a
 * home made by makeHome), waitForPage (default true).
 */
export async function startSablo(options = {}) {
  const home = options.home ?? makeHome();
  if (options.signedIn) writeSession(home.dataDir);
  const exitFile = path.join(home.home, "exit-status");
  fs.rmSync(exitFile, { force: true });

  const driverPort = await freePort();
  const env = {
    ...process.env,
    ...home.env,
    SABLO_EXIT_FILE: exitFile,
    ...(options.standIn ? { SABLO_STAND_IN_PORT: String(options.standIn.port) } : {}),
    ...(options.env ?? {}),
  };
  const driverProcess = spawn("WebKitWebDriver", [`--port=${driverPort}`], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  driverProcess.stdout.on("data", (chunk) => (output += chunk));
  driverProcess.stderr.on("data", (chunk) => (output += chunk));
  await waitForPort(driverPort, 10000);

  const capabilities = {
    browserName: "sablo-desktop",
    "webkitgtk:browserOptions": {
      binary: path.join(sourceDir, "tests", "tools", "record-exit"),
      args: [desktopProgram, "--automation", ...(options.args ?? [])],
    },
  };
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${driverPort}`)
    .withCapabilities(capabilities)
    .build();
  await driver.manage().setTimeouts({ script: 120000, pageLoad: 30000 });

  let pid = null;
  const sablo = {
    driver,
    home,
    output: () => output,
    exitFile,
    number: ++started,

    /** Calls a command through the page; gives { ok, value } or { ok: false, error }. */
    async invoke(cmd, args = {}) {
      // The reply travels as JSON text, so its keys keep the order the program wrote them in.
      return JSON.parse(await driver.executeAsyncScript(INVOKE_SCRIPT, cmd, args));
    },

    /** Starts a call and gives its promise without waiting (for calls that show a panel). */
    invokeLater(cmd, args = {}) {
      const pending = sablo.invoke(cmd, args);
      pending.catch(() => {});
      return pending;
    },

    /** The origin of the program's loopback preview server, as the page learns it. */
    mediaOrigin() {
      return driver.executeScript(MEDIA_ORIGIN_SCRIPT);
    },

    /** The program's process id (known once it runs). */
    pid() {
      pid ??= programPid(exitFile);
      return pid;
    },

    /** The visible windows of this program, not of another one running beside it. */
    windows() {
      const own = sablo.pid();
      return own ? programWindows(own) : Promise.resolve([]);
    },

    /** The X window id of the main window. */
    async mainWindow() {
      return waitFor(
        async () => {
          try {
            const named = (await xdotool("search", "--onlyvisible", "--name", "^Sablo Desktop$")).split("\n");
            const own = await sablo.windows();
            return named.find((id) => own.includes(id)) ?? null;
          } catch {
            return null;
          }
        },
        { what: "the main window" },
      );
    },

    /**
     * Waits for a native panel (a second window of the program, larger than a tooltip, which
     * is a window of its own too) and gives its id.
     */
    async waitForPanel() {
      const main = await sablo.mainWindow();
      const large = async (id) => {
        try {
          const g = Object.fromEntries((await xdotool("getwindowgeometry", "--shell", id)).split("\n").map((l) => l.split("=")));
          return Number(g.WIDTH) >= 300 && Number(g.HEIGHT) >= 200;
        } catch {
          return false; // gone meanwhile
        }
      };
      return waitFor(async () => {
        for (const id of await sablo.windows()) if (id !== main && (await large(id))) return id;
        return null;
      }, {
        timeoutMs: 15000,
        what: "a file panel",
      });
    },

    /**
     * Answers the open or save panel with `file` (an absolute path), or cancels it with null.
     * The panel takes the path in its location field (open) or its name field (save).
     */
    async feedPanel(file, { screenshotName } = {}) {
      const panel = await sablo.waitForPanel();
      await sleep(500); // let the panel finish drawing and take focus
      await xdotool("windowfocus", "--sync", panel);
      if (screenshotName) await screenshot(screenshotName);
      if (file === null) {
        // Through the server, as a keyboard does. Keys sent to the panel's window directly
        // (`key --window`) leave GTK closing every later save panel of the process at once.
        await xdotool("key", "--clearmodifiers", "Escape");
        return;
      }
      // On a busy display a keystroke can be lost while the panel settles: a panel still open
      // a while after Return is given the path again.
      const answer = { program: sablo.number, file, attempts: 0, closed: false };
      panelAnswers.push(answer);
      const tries = 3;
      while (answer.attempts < tries) {
        answer.attempts++;
        await xdotool("key", "--clearmodifiers", "ctrl+l");
        await sleep(200);
        await xdotool("key", "--clearmodifiers", "ctrl+a");
        await xdotool("type", "--delay", "5", file);
        await sleep(200);
        await xdotool("key", "--clearmodifiers", "Return");
        answer.closed = await waitFor(async () => !(await sablo.windows()).includes(panel), {
          timeoutMs: 8000,
          what: "the panel to close",
        }).catch(() => false);
        if (answer.closed) return;
        await xdotool("windowfocus", "--sync", panel).catch(() => {});
      }
      // Kept as it stood, then cancelled, so that the tests after this one find no panel.
      answer.screenshot = await screenshot(`panel-left-open-${panelAnswers.length}`).catch(() => undefined);
      await xdotool("key", "--clearmodifiers", "Escape").catch(() => {});
      throw new Error(`the file panel stayed open after ${file} was typed into it ${tries} times`);
    },

    /** Waits until the program has ended and gives its exit status. */
    async exitStatus(timeoutMs = 20000) {
      const text = await waitFor(
        () => (fs.existsSync(exitFile) ? fs.readFileSync(exitFile, "utf8").trim() : null),
        { timeoutMs, what: "the program to end" },
      );
      return Number(text);
    },

    /** Presses the window's close button (WM_DELETE_WINDOW); gives the exit status. */
    async closeWindow() {
      const main = await sablo.mainWindow();
      await run(path.join(sourceDir, "tests", "tools", "send-close"), [main]);
      return sablo.exitStatus();
    },

    /** Ends the session, the program (if still running) and the driver. */
    async stop() {
      if (running.includes(sablo)) running.splice(running.indexOf(sablo), 1);
      await driver.quit().catch(() => {});
      if (driverProcess.exitCode === null) {
        driverProcess.kill("SIGTERM");
        await Promise.race([once(driverProcess, "exit"), sleep(3000)]);
      }
      // The web view's helpers may still be writing their caches as they end; what they leave
      // in the temporary folder must not fail the tests that ran.
      try {
        fs.rmSync(home.home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch (error) {
        console.warn(`could not remove ${home.home}: ${error.message}`);
      }
    },
  };

  running.push(sablo);
  if (options.waitForPage !== false) {
    await waitFor(
      async () =>
        (await driver.executeScript("return document.readyState")) === "complete" &&
        (await driver.getCurrentUrl()).startsWith(options.pageUrl ?? pageOrigin),
      { timeoutMs: 20000, what: "the page to load" },
    );
  }
  return sablo;
}

// A script for executeAsyncScript: the filmstrip decoded in the page, the mean luminance of
// each of its eight tiles (null when it does not decode).
export const TILE_LUMINANCE = `
  const done = arguments[arguments.length - 1];
  const url = document.querySelector(".track").style.backgroundImage.slice(5, -2);
  const img = new Image();
  img.onload = () => {
    const canvas = document.createElement("canvas");
    canvas.width = 512;
    canvas.height = 108;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const means = [];
    for (let i = 0; i < 8; i++) {
      const d = ctx.getImageData(i * 64, 0, 64, 108).data;
      let sum = 0;
      for (let p = 0; p < d.length; p += 4) sum += 0.2126 * d[p] + 0.7152 * d[p + 1] + 0.0722 * d[p + 2];
      means.push(sum / (d.length / 4));
    }
    done(means);
  };
  img.onerror = () => done(null);
  img.src = url;`;
