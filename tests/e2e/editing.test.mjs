// Editing in the real window, keys and clicks sent through the X server, with processors kept
// busy: the stored size of a clip with 4:3 pixels and of one whose size changes, trim fields
// left unchanged, the keyboard in the settings popover and the update dialog, a photo after a
// video, and a clicked area moved with the arrow keys. Screenshots go to
// build/screenshots/editing-*.png.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import {
  choose,
  clickButton,
  firstFrame,
  keepBusy,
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
const astronaut = path.join(here, "..", "data", "astronaut.png");

let media;
let standIn;
let sablo;
let busy;

async function ffmpeg(...args) {
  await run("ffmpeg", ["-nostdin", "-loglevel", "error", "-y", ...args], { timeout: 240000 });
}

async function makeMedia() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sablo-editing-"));
  // 640 × 480 stored pixels shown 4:3 wide; the web view reports it as 640 × 360. It brightens
  // from left to right, so that a column of the result tells which stored column it came from.
  const sar = path.join(dir, "gradient-640x480-sar.mp4");
  await ffmpeg("-f", "lavfi", "-i", "nullsrc=size=640x480:rate=25:duration=2",
    "-vf", "format=gray,geq=lum='255*X/(W-1)',format=yuv420p,setsar=4/3",
    "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12", sar);
  // A stream whose pictures change from 360 × 640 to 426 × 240 half-way.
  const parts = [];
  for (const size of ["360x640", "426x240"]) {
    const part = path.join(dir, `${size}.h264`);
    await ffmpeg("-f", "lavfi", "-i", `testsrc2=size=${size}:rate=30:duration=1`,
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", part);
    parts.push(fs.readFileSync(part));
  }
  fs.writeFileSync(path.join(dir, "both.h264"), Buffer.concat(parts));
  const changing = path.join(dir, "changing-size.mp4");
  await ffmpeg("-r", "30", "-i", path.join(dir, "both.h264"), "-c", "copy", changing);
  const photo = path.join(dir, "astronaut.png");
  fs.copyFileSync(astronaut, photo);
  return { dir, sar, changing, photo };
}

const driver = () => sablo.driver;
const script = (body, ...args) => driver().executeScript(body, ...args);
const click = (text) => clickButton(driver(), text);
const bodyText = () => script("return document.body.innerText");
const tag = () => script("return document.querySelector('.preview-tag')?.textContent ?? ''");
const toast = () => script("return document.querySelector('.toast-message .toast-text')?.textContent ?? ''");
const rect = (css) => script(`const r = document.querySelector(arguments[0])?.getBoundingClientRect();
  return r && { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };`, css);
const active = () => script(`const el = document.activeElement;
  return el && el !== document.body ? { label: el.getAttribute("aria-label") || el.textContent.trim(),
    inPopover: !!el.closest(".settings-popover"), inDialog: !!el.closest(".update-dialog") } : null;`);

async function waitForText(text, timeoutMs = 60000) {
  await waitFor(async () => (await bodyText()).includes(text), { timeoutMs, what: `"${text}"` });
}

/** Keys through the X server, to the program's window. */
async function key(...keys) {
  await xdotool("windowfocus", "--sync", await sablo.mainWindow()).catch(() => {});
  await xdotool("key", "--clearmodifiers", ...keys);
  await sleep(150);
}

/** A click through the X server at a point of the page (CSS pixels, as the page lays out). */
async function clickAt(x, y) {
  const window = await sablo.mainWindow();
  const geometry = Object.fromEntries((await xdotool("getwindowgeometry", "--shell", window))
    .split("\n").map((line) => line.split("=")));
  await xdotool("windowfocus", "--sync", window).catch(() => {});
  await xdotool("mousemove", "--sync", String(Math.round(Number(geometry.X) + x)), String(Math.round(Number(geometry.Y) + y)));
  await xdotool("click", "1");
  await sleep(150);
}

/** Imports `file` and waits for its name in the top bar. */
async function importFile(file, button) {
  await click(button);
  await sablo.feedPanel(file);
  await waitForText(path.basename(file), 60000);
}

async function chooseCrop(value) {
  await click("Crop, trim & audio");
  await choose(driver(), "Crop aspect ratio", value);
}

before(async () => {
  media = await makeMedia();
  busy = keepBusy(2);
  standIn = await startStandIn();
  sablo = await startSablo({ standIn, signedIn: true });
  await driver().manage().window().setRect({ width: 1180, height: 820 });
  await waitForText("Start with your video");
});

after(async () => {
  busy?.stop();
  try {
    await stopAll(sablo, standIn);
  } finally {
    if (media) fs.rmSync(media.dir, { recursive: true, force: true });
  }
});

test("a clip with 4:3 pixels is named, previewed and shown after the run in the size the worker cuts", async () => {
  await importFile(media.sar, "Import media");
  await waitFor(async () => (await tag()).startsWith("Original_"), { what: "the size tag" });
  await waitFor(async () => (await tag()) === "Original_640x480", { timeoutMs: 10000, what: `Original_640x480, not ${await tag()}` });
  await chooseCrop("1:1");
  await waitForText("480 × 480");
  await sleep(300);
  const frame = await rect(".media-frame");
  const element = await rect("video.media");
  const shown = [(frame.left - element.left) / element.width * 640, (frame.right - element.left) / element.width * 640];

  await click("Blur video");
  await waitForText("Blurred preview", 180000);
  // The 480 × 480 result with 4:3 pixels is shown 4:3 wide, not squeezed into a square.
  await sleep(300);
  const after = await rect(".media-frame");
  assert.ok(Math.abs(after.width / after.height - 4 / 3) < 0.02, `the After frame is ${after.width} × ${after.height}`);
  await screenshot("editing-sar-after");

  const saved = path.join(media.dir, "sar-result.mp4");
  await click("Export");
  await sablo.feedPanel(saved);
  await waitFor(async () => (await toast()).startsWith("Export saved to "), { what: "the export toast" });
  const source = await firstFrame(media.sar);
  const result = await firstFrame(saved);
  assert.equal(`${result.width}x${result.height}`, "480x480", "the worker cuts 480 × 480 stored pixels");
  assert.equal(result.sar, "4:3");
  const sourceColumn = (value) => {
    let best = 0;
    for (let x = 1; x < source.width; x++)
      if (Math.abs(source.column(x) - value) < Math.abs(source.column(best) - value)) best = x;
    return best;
  };
  const cut = [sourceColumn(result.column(4)) - 4, sourceColumn(result.column(result.width - 5)) + 5];
  for (const side of [0, 1])
    assert.ok(Math.abs(cut[side] - shown[side]) <= 8, `preview shows columns ${shown.map(Math.round)}, the worker cut ${cut}`);
});

test("after a run, Start and End left unchanged by Tab change nothing", async () => {
  await click("Crop, trim & audio");
  await driver().findElement({ css: '[aria-label="Trim start seconds"]' }).click();
  await key("Tab");
  await key("Tab");
  await sleep(500);
  assert.equal(await tag(), "Blurred preview", "the view stays on the result");
  const state = await script(`return { end: document.querySelector('[aria-label="Trim end seconds"]').value,
    apply: document.querySelector('.apply-button').textContent.trim(),
    exportOff: [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Export')?.disabled }`);
  assert.notEqual(state.apply, "Update blur", `the apply button reads ${state.apply}`);
  assert.equal(state.exportOff, false, "Export stays enabled");
});

test("a photo after a video shows no length and no original under the Blurred preview tag; a clicked area takes the arrow keys", async () => {
  await importFile(media.photo, "Try another video");
  await waitForText("Original_512x512");
  assert.equal(await script("return document.querySelector('.time-code').textContent"), "00:00 / 00:00");

  await click("Face blur");
  await click("Add blur area");
  // A press on the area gives the overlay the focus, so the arrow keys move it.
  const area = await script(`const r = document.querySelector('.area-active').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
  await script("document.activeElement?.blur()");
  await clickAt(area.x, area.y);
  await waitFor(async () => (await active())?.label === "Selected blur area", { what: "the focus on the area overlay" });
  const x = await script("return document.querySelector('.area-active').getBoundingClientRect().left");
  await key("shift+Right");
  await waitFor(async () => (await script("return document.querySelector('.area-active').getBoundingClientRect().left")) > x,
    { what: "the arrow key to move the area" });

  // Every moment the tag says "Blurred preview", the picture under it is the result.
  await script(`window.__tagOverOriginal = [];
    const look = () => {
      const tag = document.querySelector('.preview-tag')?.textContent;
      const img = document.querySelector('img.media');
      if (tag === 'Blurred preview' && img && getComputedStyle(img).visibility === 'visible' &&
          !(img.complete && img.naturalWidth > 0)) window.__tagOverOriginal.push(img.getAttribute('src'));
      if (!window.__stopLooking) requestAnimationFrame(look);
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    look();`);
  await click("Blur photo");
  await waitForText("Blurred preview", 180000);
  await waitFor(() => script("const img = document.querySelector('img.media'); return img.complete && img.naturalWidth > 0"),
    { timeoutMs: 30000, what: "the result picture" });
  const seen = await script("window.__stopLooking = true; return window.__tagOverOriginal");
  assert.deepEqual(seen, [], "the tag never sat over a picture still loading");
  assert.equal(await script("return document.querySelector('.time-code').textContent"), "00:00 / 00:00",
    "the photo's result shows no video length");
  assert.ok((await script("return [...document.querySelectorAll('.ruler span')].map((s) => s.textContent)"))
    .every((t) => t === "00:00"), "the ruler shows no video length");
});

test("a clip whose size changes half-way is named by the size the worker works in", async () => {
  await importFile(media.changing, "Try another video");
  await waitFor(async () => (await tag()).startsWith("Original_"), { what: "the size tag" });
  assert.equal(await tag(), "Original_360x640");
  // Past the change, where the web view reports the second size.
  await script("document.querySelector('video.media').currentTime = 1.5");
  await waitFor(() => script("return document.querySelector('video.media').videoWidth === 426"),
    { timeoutMs: 30000, what: "the web view to report the second size" });
  await sleep(500);
  assert.equal(await tag(), "Original_360x640");
});

test("the settings popover opens off the sign-out row, goes round backwards, and keeps the focus through an update check", async () => {
  await script("document.querySelector('[aria-label=\"Settings\"]').focus()");
  await key("Return");
  await waitFor(async () => (await active())?.inPopover, { what: "the focus in the popover" });
  assert.doesNotMatch((await active()).label, /Sign out/, "the popover does not open on the sign-out row");
  // Enter again takes the row under the focus: an update check, not a sign-out.
  await key("Return");
  await waitFor(async () => (await toast()) === "Sablo is up to date.", { what: "the answer of the check" });
  await waitFor(() => script("return [...document.querySelectorAll('.settings-popover button')].every((b) => !b.disabled)"),
    { what: "the rows enabled again" });
  await sleep(300);
  const status = await sablo.invoke("status");
  assert.equal(status.value.signedIn, true, "Enter, Enter keeps the session");
  assert.ok((await bodyText()).includes("changing-size.mp4"), "the imported clip stays");
  assert.ok((await active())?.inPopover, `after the check by keyboard the focus stays in the popover: ${JSON.stringify(await active())}`);

  const rows = await script("return [...document.querySelectorAll('.settings-popover button')].map((b) => b.textContent.trim())");
  const at = rows.indexOf((await active()).label);
  for (let i = 1; i <= rows.length; i++) {
    await key("shift+Tab");
    const now = await active();
    assert.equal(now?.label, rows[(at - i + rows.length * 2) % rows.length], `Shift+Tab ${i} goes one row back`);
  }
  for (let i = 0; i < rows.length && !(await active())?.label.startsWith("Check for updates"); i++) await key("Tab");

  // With an update on offer, the same row opens the update dialog.
  // The feed signs its answer with this key.
  const signing = path.join(media.dir, "update.key");
  await run("minisign", ["-G", "-W", "-f", "-p", path.join(media.dir, "update.pub"), "-s", signing]);
  await standIn.control({ set: { update: "offer", update_version: "0.2.0", update_key: signing } });
  await key("Return");
  await waitFor(async () => (await toast()) === "A new Sablo update is ready.", { what: "the update on offer" });
  await waitFor(async () => (await active())?.label.startsWith("Update to"), { what: "the focus on the update row" });
  await key("Return");
  await waitFor(async () => (await active())?.label === "Later", { what: "the focus on Later" });
  const buttons = await script("return [...document.querySelectorAll('.update-dialog button')].map((b) => b.textContent.trim())");
  for (let i = 1; i <= buttons.length; i++) {
    await key("shift+Tab");
    assert.equal((await active())?.label, buttons[(buttons.length - i % buttons.length) % buttons.length], `Shift+Tab ${i} in the dialog`);
  }
  await screenshot("editing-update-dialog");
  await key("Escape");
  await standIn.control({ set: { update: "none" } });
});
