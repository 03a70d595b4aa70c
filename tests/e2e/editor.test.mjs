// The editor page in the real program: sign-in through the stand-in service, import of a photo
// and a video through the native panel, areas, a run of the real worker, the result view,
// export and open, and a cancelled run. Screenshots go to build/screenshots/editor-*.png.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";
import { By, Key } from "selenium-webdriver";
import {
  buttonNamed,
  choose,
  clickButton,
  firstFrame,
  present,
  screenshot as capture,
  sleep,
  startSablo,
  startStandIn,
  stopAll,
  TILE_LUMINANCE,
  waitFor,
  xdotool,
} from "./harness.mjs";

const run = promisify(execFile);
const here = path.dirname(new URL(import.meta.url).pathname);
const astronaut = path.join(here, "..", "data", "astronaut.png");

let standIn;
let sablo;
let media;
let opened;

async function makeMedia() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sablo-editor-"));
  const photo = path.join(dir, "astronaut.png");
  fs.copyFileSync(astronaut, photo);
  // A long clip with a face in every frame, so that a run is still going when it is cancelled
  // (ten minutes: the worker treats such frames much faster than real time).
  const video = path.join(dir, "astronaut.mp4");
  await run("ffmpeg", ["-loglevel", "error", "-y", "-loop", "1", "-i", astronaut,
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "600",
    "-vf", "scale=640:640,format=yuv420p", "-r", "25", "-c:v", "libx264", "-preset", "ultrafast",
    "-c:a", "aac", "-shortest", video]);
  // Ten seconds of a bright, busy 1080p picture, for the filmstrip.
  const hd = path.join(dir, "pattern-1080p.mp4");
  await run("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=10",
    "-vf", "format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast", hd]);
  // 1440 × 1080 stored pixels shown 4:3 wide (1920 × 1080), brightening from left to right so
  // that a column of the result tells which stored column it came from.
  const wide = path.join(dir, "gradient-sar.mp4");
  await run("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "nullsrc=size=1440x1080:rate=25:duration=2",
    "-vf", "format=gray,geq=lum='255*X/(W-1)',format=yuv420p,setsar=4/3", "-c:v", "libx264", "-preset", "ultrafast",
    "-crf", "12", wide]);
  return { dir, photo, video, hd, wide, saved: path.join(dir, "exported.png") };
}

const driver = () => sablo.driver;

const click = (text) => clickButton(driver(), text);

async function busyLabel() {
  return driver().executeScript("return document.body.innerText.includes('Saving…')");
}

async function bodyText() {
  return driver().executeScript("return document.body.innerText");
}

async function waitForText(text, timeoutMs = 30000) {
  await waitFor(async () => (await bodyText()).includes(text), { timeoutMs, what: `"${text}"` });
}

async function toast() {
  return driver().executeScript("return document.querySelector('.toast-message .toast-text')?.textContent ?? ''");
}

// The web view may not repaint the X window until it has the focus again (after the sign-in).
async function screenshot(name) {
  await xdotool("windowfocus", "--sync", await sablo.mainWindow()).catch(() => {});
  await sleep(700);
  return capture(name);
}

before(async () => {
  media = await makeMedia();
  opened = path.join(media.dir, "opened.txt");
  standIn = await startStandIn();
  sablo = await startSablo({
    standIn,
    env: {
      PATH: `${path.join(here, "editor-tools")}:${process.env.PATH}`,
      SABLO_E2E_OPENED: opened,
    },
  });
});

after(async () => {
  try {
    await stopAll(sablo, standIn);
  } finally {
    if (media) fs.rmSync(media.dir, { recursive: true, force: true });
  }
});

test("signs in from the empty stage and shows the account", async () => {
  await waitForText("Your next edit starts here");
  await screenshot("editor-empty-signed-out");
  await click("Sign in with Sablo");
  await waitForText("Connected");
  await waitForText("Stand-in User", 60000);
  await waitForText("Start with your video");
  await screenshot("editor-empty");
});

test("imports a photo, draws an area, applies, and shows the result", async () => {
  await click("Import media");
  await sablo.feedPanel(media.photo);
  await waitForText("Original_512x512");
  await click("Add blur area");
  await driver().findElement(By.css('[aria-label="Selected blur area"]'));
  await click("Blur photo");
  await waitForText("Blurred preview", 60000);
  await waitFor(async () => (await toast()) !== "", { what: "the review toast" });
  assert.equal(await toast(), "Ready to review. Check the full video for missed faces before exporting.");
  const img = await driver().findElement(By.css("img.media"));
  assert.equal(await img.getAttribute("alt"), "Blurred selected photo");
  await waitFor(() => driver().executeScript("return document.querySelector('img.media').naturalWidth > 0"), {
    what: "the result picture to load",
  });
  await screenshot("editor-result");
});

test("exports the result and opens the saved copy", async () => {
  // A cancelled save panel changes nothing, and the next one still waits for its answer.
  await click("Export");
  await sablo.feedPanel(null);
  await waitFor(async () => (await driver().findElements(buttonNamed("Export"))).length > 0 && !(await busyLabel()), {
    what: "the export to end",
  });
  assert.equal(await toast(), "");
  await click("Export");
  await sablo.feedPanel(media.saved);
  await waitFor(async () => (await toast()).startsWith("Export saved to "), { what: "the export toast" });
  const shown = (await toast()).slice("Export saved to ".length);
  assert.ok(fs.existsSync(shown), `the saved file ${shown} exists`);
  assert.equal(path.basename(shown), "exported.png");
  await click("Open");
  await waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, "utf8").includes(shown), {
    what: "the opener to be asked for the saved file",
  });
});

test("imports a video, shows the progress overlay during a run, and cancels it", async () => {
  await click("Import another video");
  await sablo.feedPanel(media.video);
  await waitForText("Original_640x640");
  await click("Add blur area");
  await waitFor(
    () => driver().executeScript("return document.querySelector('.track').style.backgroundImage.startsWith('url(\"data:image/jpeg')"),
    { timeoutMs: 30000, what: "the filmstrip" },
  );
  await screenshot("editor-video-area");

  await click("Blur video");
  await waitFor(() => present(driver(), ".processing-overlay"), {
    timeoutMs: 30000,
    what: "the processing overlay",
  });
  await waitFor(async () => /[1-9]\d*%/.test(await driver().executeScript(
    "return document.querySelector('.processing-percent')?.textContent ?? ''")), {
    timeoutMs: 60000,
    what: "progress above 0%",
  });
  await screenshot("editor-processing");
  await click("Cancel processing");
  await waitFor(async () => !(await present(driver(), ".processing-overlay")), {
    timeoutMs: 30000,
    what: "the overlay to go",
  });
  await waitFor(async () => (await toast()) !== "", { what: "the cancelled run's sentence" });
  assert.notEqual(await toast(), "Ready to review. Check the full video for missed faces before exporting.");
  await waitForText("Original_640x640");
  await sleep(200);
});

const rectOf = (css) =>
  driver().executeScript(`const r = document.querySelector(${JSON.stringify(css)})?.getBoundingClientRect();
    return r && { left: r.left, top: r.top, right: r.right, bottom: r.bottom };`);

const stripIs = (prefix) =>
  driver().executeScript(`return document.querySelector('.track')?.style.backgroundImage.startsWith(${JSON.stringify(prefix)})`);

// The strip's builder seeks media elements of its own and draws their frames: each seek asked of
// one and each frame drawn is a step of its work. Counted in the page, from the next import on.
const COUNT_STRIP_STEPS = `
  if (window.sabloE2eStripSteps === undefined) {
    window.sabloE2eStripSteps = 0;
    const builders = (media) => media instanceof HTMLMediaElement && !media.matches("video.media");
    const time = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentTime");
    Object.defineProperty(HTMLMediaElement.prototype, "currentTime", {
      ...time,
      set(value) {
        if (builders(this)) window.sabloE2eStripSteps++;
        time.set.call(this, value);
      },
    });
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (source, ...rest) {
      if (builders(source)) window.sabloE2eStripSteps++;
      return draw.call(this, source, ...rest);
    };
  }`;

/**
 * Waits for the strip for as long as its builder goes on working: a tile may take many tries on
 * a busy machine. Gives up once the builder has made no step for `idleMs`: then it is stuck.
 */
async function waitForStrip(idleMs = 30000) {
  let steps = -1;
  let since = Date.now();
  await waitFor(async () => {
    if (await stripIs('url("data:image/jpeg')) return true;
    const now = await driver().executeScript("return window.sabloE2eStripSteps");
    if (now !== steps) {
      steps = now;
      since = Date.now();
    } else if (Date.now() - since > idleMs) {
      throw new Error(`no filmstrip, and its builder made no step for ${idleMs / 1000} s (${steps} in all)`);
    }
    return false;
  }, { timeoutMs: Infinity, intervalMs: 250, what: "the filmstrip" });
}

test("draws all eight filmstrip tiles of a 1080p clip, import after import", async () => {
  await driver().executeScript(COUNT_STRIP_STEPS);
  for (let round = 1; round <= 3; round++) {
    await click("Import another video");
    await sablo.feedPanel(media.hd);
    // The clip of the round before had the same size: its details must have gone first.
    await waitFor(async () => !(await stripIs('url("data:')), { what: "the previous strip to go" });
    await waitForText("Original_1920x1080");
    await waitForStrip();
    const means = await driver().executeAsyncScript(TILE_LUMINANCE);
    assert.ok(means, "the strip decodes");
    means.forEach((mean, i) => assert.ok(mean > 20, `round ${round}, tile ${i + 1}: mean luminance ${mean.toFixed(1)}`));
  }
  await screenshot("editor-filmstrip");
});

test("keeps the clip details apart from Reset edits", async () => {
  await click("Crop, trim & audio");
  const resetBottom = await driver().executeScript(`return [...document.querySelectorAll("button")]
    .find((b) => b.textContent.trim() === "Reset edits").getBoundingClientRect().bottom`);
  const heading = await rectOf(".clip-details .section-heading");
  assert.ok(heading.top - resetBottom >= 10, `a gap between Reset edits and the clip details (${heading.top - resetBottom}px)`);
});

test("plays and pauses the video without a toast", async () => {
  // The 1080p clip of the test before, its strip drawn.
  if (await toast()) await click("Dismiss");
  // The overlay lies over the video in the Blur tool; the other ready tool shows the bare video.
  await click("Crop, trim & audio");
  const video = () => driver().findElement(By.css("video.media"));
  for (const [ms, pause] of [[500, () => click("Pause")], [2000, async () => (await video()).click()]]) {
    await click("Play");
    // A busy machine can take seconds to start a 1080p clip: pause only once it really plays.
    const started = await driver().executeScript("return document.querySelector('video.media').currentTime");
    await waitFor(
      () => driver().executeScript(
        "const v = document.querySelector('video.media'); return !v.paused && v.currentTime > arguments[0]",
        started),
      { timeoutMs: 30000, what: "the video to play" },
    );
    await sleep(ms);
    await pause();
    await waitFor(() => driver().executeScript("return document.querySelector('video.media').paused"), {
      what: "the video to pause",
    });
    await sleep(500); // a rejected play() reports just after the pause
    assert.equal(await toast(), "", `no toast after playing for ${ms} ms`);
  }
  const position = await driver().executeScript("return document.querySelector('video.media').currentTime");
  // Paused where it was: a player that took a range answer's end for the media's jumped to 10 s.
  assert.ok(position > 1 && position < 9, `the video played and paused (at ${position} s)`);
  await screenshot("editor-video-paused");
});

test("at the minimum window size every control is reachable, and the crop preview of a clip with 4:3 pixels is what the worker cuts", async () => {
  await driver().manage().window().setRect({ width: 920, height: 680 });
  await waitFor(() => driver().executeScript("return window.innerWidth === 920 && window.innerHeight === 680"), {
    what: "the minimum size",
  });
  await click("Import another video");
  await sablo.feedPanel(media.wide);
  await waitForText("gradient-sar.mp4");
  await waitForText("Original_1");
  await click("Crop, trim & audio");
  await choose(driver(), "Crop aspect ratio", "1:1");
  await waitForText("1080 × 1080");

  const view = { left: 0, top: 0, right: 920, bottom: 680 };
  const inside = (r, what) =>
    assert.ok(r && r.left >= view.left && r.top >= view.top && r.right <= view.right && r.bottom <= view.bottom,
      `${what} inside the window: ${JSON.stringify(r)}`);
  inside(await rectOf(".inspector"), "the inspector");
  inside(await rectOf(".timeline-caption"), "the timeline caption");
  const apply = await driver().findElement(buttonNamed("Blur video"));
  const placed = await driver().executeScript(`const r = arguments[0].getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom,
      hit: arguments[0].contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)) };`, apply);
  inside(placed, "the apply button");
  assert.ok(placed.hit, "nothing covers the apply button");

  // Keyboard focus on the area shows its ring inside the media frame, which clips.
  await click("Face blur");
  await click("Add blur area");
  const focused = () => driver().executeScript("return document.activeElement?.getAttribute('aria-label') === 'Selected blur area'");
  for (let i = 0; i < 80 && !(await focused()); i++) await driver().actions().sendKeys(Key.TAB).perform();
  assert.ok(await focused(), "the area overlay takes the keyboard focus");
  const ring = await driver().executeScript(`const el = document.activeElement; const st = getComputedStyle(el);
    return { visible: el.matches(':focus-visible'), width: parseFloat(st.outlineWidth), offset: parseFloat(st.outlineOffset),
      style: st.outlineStyle };`);
  assert.ok(ring.visible && ring.style !== "none" && ring.width > 0, `a focus ring: ${JSON.stringify(ring)}`);
  const frame = await rectOf(".media-frame");
  const overlay = await rectOf(".area-overlay");
  const reach = ring.offset + ring.width;
  assert.ok(overlay.left - reach >= frame.left - 0.5 && overlay.right + reach <= frame.right + 0.5,
    `the ring (${reach}px beyond the overlay) stays inside the frame`);
  await screenshot("editor-minimum-size");

  // Which stored columns of 1440 the preview shows.
  const element = await rectOf("video.media");
  const shown = [(frame.left - element.left) / (element.right - element.left) * 1440,
    (frame.right - element.left) / (element.right - element.left) * 1440];

  // The size the worker works in, not the 1920 × 1080 the web view shows it at.
  await waitForText("Original_1440x1080");
  await apply.click();
  await waitForText("Blurred preview", 120000);
  const saved = path.join(media.dir, "wide-result.mp4");
  await click("Export");
  await sablo.feedPanel(saved);
  await waitFor(async () => (await toast()).startsWith("Export saved to "), { what: "the export toast" });

  const source = await firstFrame(media.wide);
  const result = await firstFrame(saved);
  assert.equal(`${result.width}x${result.height}`, "1080x1080", "the worker cuts 1080 × 1080 stored pixels");
  // The source column whose brightness a result column has.
  const sourceColumn = (value) => {
    let best = 0;
    for (let x = 1; x < source.width; x++)
      if (Math.abs(source.column(x) - value) < Math.abs(source.column(best) - value)) best = x;
    return best;
  };
  const cut = [sourceColumn(result.column(4)) - 4, sourceColumn(result.column(result.width - 5)) + 5];
  for (const side of [0, 1])
    assert.ok(Math.abs(cut[side] - shown[side]) <= 12, `preview shows columns ${shown.map(Math.round)}, the worker cut ${cut}`);
  // Shown as the source is: its pixels stay 4:3 wide.
  assert.equal(result.sar, "4:3", "the result keeps the source's sample aspect ratio");
});

test("help and support in the settings opens the service's contact page in the browser", async () => {
  await click("Settings");
  await click("Help & support");
  await waitFor(() => fs.existsSync(opened) && /^https:\/\/\S+\/en\/contact-us$/m.test(fs.readFileSync(opened, "utf8")), {
    what: "the opener to be asked for the contact page",
  });
});
