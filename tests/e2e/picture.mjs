// The stage's picture as the user sees it, for the stage's end-to-end test and the video sink
// benchmark: clips whose frames tell their time and turn, ffmpeg's frame of such a clip at a
// time, screenshots of the real window compared with it, clicks and drags through the X
// server, processors kept busy, and the program's helper processes.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { clickButton, screenshot, sleep, waitFor, xdotool } from "./harness.mjs";

export { keepBusy } from "./harness.mjs";

const run = promisify(execFile);

// The picture is compared at this size, in RGB.
const SAMPLE = 48;
// Mean difference per channel (0-255) below which a picture is the frame, and how much nearer
// it must be to the frame at the playhead than to the frames half a second either side.
const SAME_FRAME = 14;
const NEARER = 2;
// How long the picture may take to become the frame on a busy machine: "within a moment".
export const SETTLE_MS = 15000;

export async function ffmpeg(...args) {
  await run("ffmpeg", ["-loglevel", "error", "-y", ...args], { timeout: 240000 });
}

/**
 * A clip of ten seconds whose picture tells its time: every five seconds a light bar sweeps
 * from the top edge to the bottom one (from left to right in the plain clip), over a dark
 * ground with a red marker in the top-left corner, which tells the turn.
 */
export async function makeClip(dir, name, { width, height, turned }) {
  const bar = turned ? `size=${width}x${Math.round(height / 8)}` : `size=${Math.round(width / 8)}x${height}`;
  const place = turned ? "x=0:y='(H+h)*mod(t,5)/5-h'" : "x='(W+w)*mod(t,5)/5-w':y=0";
  const marker = Math.round(Math.min(width, height) / 4);
  const stored = path.join(dir, `${name}-stored.mp4`);
  await ffmpeg("-f", "lavfi", "-i", `color=c=0x305070:size=${width}x${height}:rate=25:duration=10`,
    "-f", "lavfi", "-i", `color=c=0xf0f0f0:${bar}:rate=25:duration=10`,
    "-filter_complex", `[0]drawbox=x=0:y=0:w=${marker}:h=${marker}:color=0xff2020:t=fill[ground];` +
      `[ground][1]overlay=${place}${turned ? ",transpose=2" : ""},format=yuv420p`,
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", stored);
  if (!turned) return stored;
  // Stored on its side, shown upright: a phone's portrait clip.
  const file = path.join(dir, `${name}.mp4`);
  await ffmpeg("-i", stored, "-c", "copy", "-metadata:s:v:0", "rotate=270", file);
  return file;
}

/** The frame of `file` at `time` seconds, upright, the part `part` (fractions) of it, sampled. */
export async function referenceFrame(file, time, part) {
  const crop = `crop=iw*${part.width}:ih*${part.height}:iw*${part.left}:ih*${part.top}`;
  const { stdout } = await run("ffmpeg", ["-loglevel", "error", "-ss", time.toFixed(3), "-i", file,
    "-frames:v", "1", "-vf", `${crop},scale=${SAMPLE}:${SAMPLE}:flags=area`, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
  { encoding: "buffer", maxBuffer: 1 << 20 });
  assert.equal(stdout.length, SAMPLE * SAMPLE * 3, `ffmpeg decodes ${path.basename(file)} at ${time}`);
  return stdout;
}

export const difference = (a, b) => {
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
};

// Where the picture lies in the page: the part of the media inside the frame that clips it.
export const PICTURE_SCRIPT = `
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

export function stage(sablo) {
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
      // Not --sync: it waits for the pointer to move, forever when it is there already.
      await xdotool("mousemove", String(Math.round(g.x + r.left + r.width * fx)),
        String(Math.round(g.y + r.top + r.height * fy)));
      await sleep(100);
      await xdotool("click", "1");
    },
    /** A drag through the X server along the element `css`, from fraction `from` to `to`. */
    async drag(css, from, to) {
      const r = await h.rect(css);
      const g = await h.geometry();
      const y = String(Math.round(g.y + r.top + r.height / 2));
      const x = (f) => String(Math.round(g.x + r.left + r.width * f));
      await xdotool("windowfocus", "--sync", g.window).catch(() => {});
      await xdotool("mousemove", x(from), y);
      await sleep(100);
      await xdotool("mousedown", "1");
      for (let i = 1; i <= 8; i++) {
        await xdotool("mousemove", x(from + ((to - from) * i) / 8), y);
        await sleep(60);
      }
      await xdotool("mouseup", "1");
    },
    /**
     * Clicks the transport's Play or Pause (`label`) through the X server and waits until the
     * video plays or is paused.
     */
    async press(label) {
      await h.clickAt(`button.play[aria-label="${label}"]`);
      await waitFor(() => driver.executeScript("return document.querySelector('video.media').paused === arguments[0]",
        label === "Pause"), { what: `the video to ${label.toLowerCase()}` });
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
     * close to it. Gives the playhead and how long it took from the call.
     */
    async expectFrame(file, label, limitMs = SETTLE_MS) {
      const started = Date.now();
      const p = await h.settledPosition();
      await h.expectPicture(file, p, label, limitMs, () => driver.executeScript(PICTURE_SCRIPT));
      return { time: p.time, ms: Date.now() - started };
    },
    /**
     * The same, for the frame at `p.time` in the place `p` (a PICTURE_SCRIPT answer). With
     * `where`, which gives that answer now, the place is read again for every screenshot, since
     * a layout may settle after the size that caused it, and the playhead must stay; without
     * it, the test sees through the X server alone.
     */
    async expectPicture(file, p, label, limitMs = SETTLE_MS, where = null) {
      const last = Math.max(0, p.duration - 0.1);
      const at = (t) => Math.min(last, Math.max(0, t));
      const references = async (part) => ({
        part,
        wanted: await referenceFrame(file, at(p.time), part),
        others: await Promise.all([p.time - 0.5, p.time + 0.5]
          .filter((t) => Math.abs(at(t) - at(p.time)) >= 0.3)
          .map((t) => referenceFrame(file, at(t), part))),
      });
      let place = p;
      let frames = await references(p.part);
      const seen = [];
      let matches = 0;
      const deadline = Date.now() + limitMs;
      while (matches < 2) {
        if (where) {
          const now = await where();
          assert.ok(now && Math.abs(now.time - p.time) < 0.01, `${label}: the playhead stayed at ${p.time} (now ${now?.time})`);
          if (["left", "top", "width", "height"].some((k) => Math.abs(now[k] - place[k]) >= 0.5)) {
            matches = 0;
            seen.push("moved");
            if (Object.keys(p.part).some((k) => Math.abs(now.part[k] - frames.part[k]) >= 0.002)) frames = await references(now.part);
          }
          place = now;
        }
        const g = await h.geometry();
        await xdotool("windowfocus", "--sync", g.window).catch(() => {});
        const shot = await screenshot(`stage-${label}`);
        const crop = `${Math.round(place.width)}x${Math.round(place.height)}+${Math.round(g.x + place.left)}+${Math.round(g.y + place.top)}`;
        const { stdout } = await run("convert", [shot, "-crop", crop, "+repage", "-filter", "box", "-resize",
          `${SAMPLE}x${SAMPLE}!`, "-depth", "8", "rgb:-"], { encoding: "buffer", maxBuffer: 1 << 20 });
        const own = difference(stdout, frames.wanted);
        const nearest = Math.min(...frames.others.map((o) => difference(stdout, o)));
        seen.push(`${own.toFixed(1)}/${Number.isFinite(nearest) ? nearest.toFixed(1) : "-"}`);
        matches = own <= SAME_FRAME && own * NEARER < nearest ? matches + 1 : 0;
        if (matches < 2 && Date.now() > deadline) {
          fs.copyFileSync(shot, path.join(path.dirname(shot), `stage-${label}-wrong.png`));
          assert.fail(`${label}: the stage did not show the frame at ${p.time.toFixed(3)} s within ${limitMs / 1000} s ` +
            `in ${crop} (difference to it / to the frames 0.5 s away, per screenshot: ${seen.join(" ")})`);
        }
      }
    },
  };
  return h;
}


/** The process ids of `pid`'s descendants whose command is `name`. */
export function descendants(pid, name) {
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
