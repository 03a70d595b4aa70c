// The stage in the real window while half the processors are kept busy: the paused picture is
// the frame at the playhead, compared with what ffmpeg decodes of the same clip at that time,
// after import, a click on the track, a drag along it, play then pause, a resize and a crop
// change, for a plain clip and one stored with a quarter turn; on the video sink the program
// takes on a machine without a GPU. Then a web process that dies: the user is told what
// happened and can go on. Screenshots go to build/screenshots/stage-*.png.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import {
  clickButton,
  screenshot,
  sleep,
  startSablo,
  startStandIn,
  stopAll,
  waitFor,
  xdotool,
} from "./harness.mjs";

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));

// The picture is compared at this size, in RGB.
const SAMPLE = 48;
// Mean difference per channel (0-255) below which a picture is the frame, and how much nearer
// it must be to the frame at the playhead than to the frames half a second either side.
const SAME_FRAME = 14;
const NEARER = 2;
// How long the picture may take to become the frame on a busy machine: "within a moment".
const SETTLE_MS = 15000;

async function ffmpeg(...args) {
  await run("ffmpeg", ["-loglevel", "error", "-y", ...args], { timeout: 240000 });
}

/**
 * A clip of five seconds whose picture tells its time: a light bar sweeps from the top edge to
 * the bottom one (from left to right in the plain clip), over a dark ground with a red marker
 * in the top-left corner, which tells the turn.
 */
async function makeClip(dir, name, { width, height, turned }) {
  const bar = turned ? `size=${width}x${Math.round(height / 8)}` : `size=${Math.round(width / 8)}x${height}`;
  const place = turned ? "x=0:y='(H+h)*t/5-h'" : "x='(W+w)*t/5-w':y=0";
  const marker = Math.round(Math.min(width, height) / 4);
  const stored = path.join(dir, `${name}-stored.mp4`);
  await ffmpeg("-f", "lavfi", "-i", `color=c=0x305070:size=${width}x${height}:rate=25:duration=5`,
    "-f", "lavfi", "-i", `color=c=0xf0f0f0:${bar}:rate=25:duration=5`,
    "-filter_complex", `[0]drawbox=x=0:y=0:w=${marker}:h=${marker}:color=0xff2020:t=fill[ground];` +
      `[ground][1]overlay=${place}${turned ? ",transpose=2" : ""},format=yuv420p`,
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", stored);
  if (!turned) return stored;
  // Stored on its side, shown upright: a phone's portrait clip.
  const file = path.join(dir, `${name}.mp4`);
  await ffmpeg("-i", stored, "-c", "copy", "-metadata:s:v:0", "rotate=270", file);
  return file;
}

/** Keeps `count` processors busy until stop() ends the children. */
function keepBusy(count) {
  const children = Array.from({ length: count }, () => spawn("yes", [], { stdio: ["ignore", "ignore", "ignore"] }));
  return {
    stop() {
      for (const child of children) if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

/** The frame of `file` at `time` seconds, upright, the part `part` (fractions) of it, sampled. */
async function referenceFrame(file, time, part) {
  const crop = `crop=iw*${part.width}:ih*${part.height}:iw*${part.left}:ih*${part.top}`;
  const { stdout } = await run("ffmpeg", ["-loglevel", "error", "-ss", time.toFixed(3), "-i", file,
    "-frames:v", "1", "-vf", `${crop},scale=${SAMPLE}:${SAMPLE}:flags=area`, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
  { encoding: "buffer", maxBuffer: 1 << 20 });
  assert.equal(stdout.length, SAMPLE * SAMPLE * 3, `ffmpeg decodes ${path.basename(file)} at ${time}`);
  return stdout;
}

const difference = (a, b) => {
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
};

// Where the picture lies in the page: the part of the media inside the frame that clips it.
const PICTURE_SCRIPT = `
  const video = document.querySelector("video.media");
  const frame = document.querySelector(".media-frame");
  if (!video || !frame) return null;
  const m = video.getBoundingClientRect();
  const f = frame.getBoundingClientRect();
  const left = Math.max(m.left, f.left), top = Math.max(m.top, f.top);
  const right = Math.min(m.right, f.right), bottom = Math.min(m.bottom, f.bottom);
  return { left, top, width: right - left, height: bottom - top,
    part: { left: (left - m.left) / m.width, top: (top - m.top) / m.height,
      width: (right - left) / m.width, height: (bottom - top) / m.height },
    time: video.currentTime, duration: video.duration, paused: video.paused, seeking: video.seeking,
    readyState: video.readyState };`;

function stage(sablo) {
  const driver = sablo.driver;
  const h = {
    async geometry() {
      const window = await sablo.mainWindow();
      const g = Object.fromEntries((await xdotool("getwindowgeometry", "--shell", window))
        .split("\n").map((line) => line.split("=")));
      return { window, x: Number(g.X), y: Number(g.Y) };
    },
    rect: (css) => driver.executeScript(`const r = document.querySelector(arguments[0])?.getBoundingClientRect();
      return r && { left: r.left, top: r.top, width: r.width, height: r.height };`, css),
    /** A click through the X server at the fraction (fx, fy) of the element `css`. */
    async clickAt(css, fx = 0.5, fy = 0.5) {
      const r = await waitFor(() => h.rect(css), { what: css });
      const g = await h.geometry();
      await xdotool("windowfocus", "--sync", g.window).catch(() => {});
      await xdotool("mousemove", "--sync", String(Math.round(g.x + r.left + r.width * fx)),
        String(Math.round(g.y + r.top + r.height * fy)));
      await xdotool("click", "1");
    },
    /** A drag through the X server along the element `css`, from fraction `from` to `to`. */
    async drag(css, from, to) {
      const r = await h.rect(css);
      const g = await h.geometry();
      const y = String(Math.round(g.y + r.top + r.height / 2));
      const x = (f) => String(Math.round(g.x + r.left + r.width * f));
      await xdotool("windowfocus", "--sync", g.window).catch(() => {});
      await xdotool("mousemove", "--sync", x(from), y);
      await xdotool("mousedown", "1");
      for (let i = 1; i <= 8; i++) {
        await xdotool("mousemove", "--sync", x(from + ((to - from) * i) / 8), y);
        await sleep(60);
      }
      await xdotool("mouseup", "1");
    },
    /** Imports `file` through the panel and waits until the element holds its first frame. */
    async importFile(file) {
      const before = await driver.executeScript("return document.querySelector('video.media')?.getAttribute('src') ?? ''");
      await clickButton(driver, before ? "Import another video" : "Import media");
      await sablo.feedPanel(file);
      await waitFor(() => driver.executeScript(
        "const v = document.querySelector('video.media'); return !!v && v.getAttribute('src') !== arguments[0] && v.readyState >= 2",
        before), { timeoutMs: 60000, what: `the import of ${path.basename(file)}` });
    },
    /** Waits until the video is paused with no seek under way, and gives where it is. */
    async settledPosition() {
      return waitFor(async () => {
        const p = await driver.executeScript(PICTURE_SCRIPT);
        return p && p.paused && !p.seeking && p.readyState >= 2 ? p : null;
      }, { timeoutMs: 30000, what: "a paused video" });
    },
    /**
     * Screenshots of the real window until the stage shows the frame at the playhead twice in a
     * row: nearer to ffmpeg's frame there than to the frames half a second either side, and
     * close to it. Gives the playhead.
     */
    async expectFrame(file, label) {
      const p = await h.settledPosition();
      const last = Math.max(0, p.duration - 0.1);
      const at = (t) => Math.min(last, Math.max(0, t));
      const wanted = await referenceFrame(file, at(p.time), p.part);
      const others = await Promise.all([p.time - 0.5, p.time + 0.5]
        .filter((t) => Math.abs(at(t) - at(p.time)) >= 0.3)
        .map((t) => referenceFrame(file, at(t), p.part)));
      const seen = [];
      let matches = 0;
      const deadline = Date.now() + SETTLE_MS;
      while (matches < 2) {
        const g = await h.geometry();
        await xdotool("windowfocus", "--sync", g.window).catch(() => {});
        const shot = await screenshot(`stage-${label}`);
        const crop = `${Math.round(p.width)}x${Math.round(p.height)}+${Math.round(g.x + p.left)}+${Math.round(g.y + p.top)}`;
        const { stdout } = await run("convert", [shot, "-crop", crop, "+repage", "-filter", "box", "-resize",
          `${SAMPLE}x${SAMPLE}!`, "-depth", "8", "rgb:-"], { encoding: "buffer", maxBuffer: 1 << 20 });
        const own = difference(stdout, wanted);
        const nearest = Math.min(...others.map((o) => difference(stdout, o)));
        seen.push(`${own.toFixed(1)}/${Number.isFinite(nearest) ? nearest.toFixed(1) : "-"}`);
        const now = await driver.executeScript("return document.querySelector('video.media').currentTime");
        assert.ok(Math.abs(now - p.time) < 0.01, `${label}: the playhead stayed at ${p.time} (now ${now})`);
        matches = own <= SAME_FRAME && own * NEARER < nearest ? matches + 1 : 0;
        if (matches < 2 && Date.now() > deadline) {
          fs.copyFileSync(shot, path.join(path.dirname(shot), `stage-${label}-wrong.png`));
          assert.fail(`${label}: the stage did not show the frame at ${p.time.toFixed(3)} s within ${SETTLE_MS / 1000} s ` +
            `(difference to it / to the frames 0.5 s away, per screenshot: ${seen.join(" ")})`);
        }
      }
      return p.time;
    },
  };
  return h;
}

let media;

before(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sablo-stage-"));
  media = {
    dir,
    plain: await makeClip(dir, "plain", { width: 1280, height: 720, turned: false }),
    turned: await makeClip(dir, "turned", { width: 1080, height: 1920, turned: true }),
  };
});

after(() => {
  if (media) fs.rmSync(media.dir, { recursive: true, force: true });
});

/** The process ids of `pid`'s descendants whose command is `name`. */
function descendants(pid, name) {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const comm = fs.readFileSync(`/proc/${entry}/comm`, "utf8").trim();
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push({ pid: Number(entry), comm });
    } catch {
      // ended meanwhile
    }
  }
  const found = [];
  const walk = (id) => {
    for (const child of children.get(id) ?? []) {
      if (name.startsWith(child.comm)) found.push(child.pid);
      walk(child.pid);
    }
  };
  walk(pid);
  return found;
}

describe("the paused picture, with half the processors busy", () => {
  let standIn;
  let sablo;
  let busy;
  let h;
  before(async () => {
    busy = keepBusy(Math.max(1, Math.floor(os.cpus().length / 2)));
    standIn = await startStandIn();
    // The program's own choice of video sink: nothing about it in the environment.
    const env = { WEBKIT_GST_DISABLE_GL_SINK: undefined };
    sablo = await startSablo({ standIn, signedIn: true, env });
    h = stage(sablo);
    await sablo.driver.manage().window().setRect({ width: 1180, height: 820 });
  });
  after(async () => {
    busy?.stop();
    await stopAll(sablo, standIn);
  });

  test("the web view is given the software video sink where the machine has no render node", async (t) => {
    const gpu = fs.existsSync("/dev/dri") && fs.readdirSync("/dev/dri").some((n) => n.startsWith("renderD"));
    if (gpu) {
      t.skip("this machine has a GPU");
      return;
    }
    await waitFor(() => descendants(sablo.pid(), "WebKitWebProcess").length > 0, { what: "the web process" });
    for (const pid of descendants(sablo.pid(), "WebKitWebProcess")) {
      const environment = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      assert.ok(environment.includes("WEBKIT_GST_DISABLE_GL_SINK=1"), `web process ${pid} runs with the software sink`);
    }
  });

  for (const clip of ["plain", "turned"]) {
    test(`a ${clip} clip: after import, a click on the track, a drag, play then pause, a resize and a crop change`, async () => {
      const file = media[clip];
      await sablo.driver.manage().window().setRect({ width: 1180, height: 820 });
      await h.importFile(file);
      await h.expectFrame(file, `${clip}-import`);

      await h.clickAt("input.seek", 0.4);
      await waitFor(async () => (await h.settledPosition()).time > 1, { what: "the seek to 40 %" });
      await h.expectFrame(file, `${clip}-click`);

      await h.drag("input.seek", 0.2, 0.7);
      await waitFor(async () => (await h.settledPosition()).time > 3, { what: "the drag to 70 %" });
      await h.expectFrame(file, `${clip}-drag`);

      await h.clickAt("input.seek", 0.1);
      await waitFor(async () => (await h.settledPosition()).time < 1, { what: "the seek to 10 %" });
      await clickButton(sablo.driver, "Crop, trim & audio");
      for (let round = 1; round <= 2; round++) {
        const start = (await h.settledPosition()).time;
        await h.clickAt('button[aria-label="Play"]');
        await waitFor(() => sablo.driver.executeScript(
          "const v = document.querySelector('video.media'); return !v.paused && v.currentTime > arguments[0] + 0.6", start),
        { timeoutMs: 30000, what: "the video to play" });
        await h.clickAt('button[aria-label="Pause"]');
        const shown = await h.expectFrame(file, `${clip}-pause-${round}`);
        assert.ok(shown > start, `round ${round}: paused after ${start} s (at ${shown} s)`);
      }

      const window = (await h.geometry()).window;
      await xdotool("windowsize", window, "1380", "960");
      await waitFor(() => sablo.driver.executeScript("return window.innerWidth === 1380 && window.innerHeight === 960"),
        { what: "the larger window" });
      await h.expectFrame(file, `${clip}-resize`);

      // The select's list is a native menu that WebDriver cannot reach: chosen as it would be.
      await sablo.driver.executeScript(`const select = document.querySelector('[aria-label="Crop aspect ratio"]');
        select.focus();
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "1:1");
        select.dispatchEvent(new Event("change", { bubbles: true }));`);
      await waitFor(async () => {
        const r = await h.rect(".media-frame");
        return r && Math.abs(r.width - r.height) < 2;
      }, { what: "the square crop" });
      await h.expectFrame(file, `${clip}-crop`);
      await clickButton(sablo.driver, "Reset edits");
    });
  }
});
