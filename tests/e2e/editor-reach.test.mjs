// The editor page in the real window, on a busy machine and from the keyboard: a clip stored
// with a quarter turn is shown upright, the filmstrip of a 4K clip is drawn whole, toasts and
// a long file name leave the controls clear at the minimum and the default size, and the
// keyboard reaches and sees every control, the settings popover and the update dialog.
// Screenshots go to build/screenshots/reach-*.png.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import {
  buttonNamed,
  clickButton,
  keepBusy,
  present,
  screenshot,
  sleep,
  startSablo,
  startStandIn,
  stopAll,
  TILE_LUMINANCE,
  waitFor,
  xdotool,
} from "./harness.mjs";

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const astronaut = path.join(here, "..", "data", "astronaut.png");
const LONG_NAME = `${"harbour-walk-at-dusk-with-the-whole-family-".repeat(2)}final.png`.slice(-90);
const SIZES = [
  { width: 920, height: 680 },
  { width: 1180, height: 820 },
];

let media;

async function ffmpeg(...args) {
  await run("ffmpeg", ["-loglevel", "error", "-y", ...args], { timeout: 240000 });
}

async function makeMedia() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sablo-reach-"));
  // A portrait phone clip: 1920 × 1080 stored, shown turned a quarter (rotation -90), with a
  // red marker in the upright top-left corner and a green one in the upright bottom-right.
  const stored = path.join(dir, "stored.mp4");
  await ffmpeg("-f", "lavfi", "-i", "color=c=0x406080:size=1080x1920:rate=25:duration=2",
    "-vf", "drawbox=x=0:y=0:w=270:h=270:color=0xff2020:t=fill,drawbox=x=810:y=1650:w=270:h=270:color=0x20ff20:t=fill,transpose=2,format=yuv420p",
    "-c:v", "libx264", "-preset", "ultrafast", stored);
  const rotated = path.join(dir, "portrait.mp4");
  await ffmpeg("-i", stored, "-c", "copy", "-metadata:s:v:0", "rotate=270", rotated);
  // Four seconds of a bright, busy 4K picture, for the filmstrip.
  const uhd = path.join(dir, "pattern-2160p.mp4");
  await ffmpeg("-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30:duration=4",
    "-vf", "format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast", uhd);
  const photo = path.join(dir, LONG_NAME);
  fs.copyFileSync(astronaut, photo);
  return { dir, rotated, uhd, photo, saved: path.join(dir, "exported.png") };
}


function helpers(sablo) {
  const driver = sablo.driver;
  const h = {
    click: (text) => clickButton(driver, text),
    rect: (css) => driver.executeScript(`const r = document.querySelector(arguments[0])?.getBoundingClientRect();
      return r && { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };`, css),
    toast: () => driver.executeScript("return document.querySelector('.toast-message .toast-text')?.textContent ?? ''"),
    /** Imports `file` and waits for its preview id to differ from the one shown before. */
    async importFile(file) {
      const before = await driver.executeScript("return document.querySelector('.media')?.getAttribute('src') ?? ''");
      await h.click(before ? "Import another video" : "Import media");
      await sablo.feedPanel(file);
      await waitFor(() => driver.executeScript(
        "const m = document.querySelector('.media'); return !!m && m.getAttribute('src') !== arguments[0]", before),
      { timeoutMs: 30000, what: `the import of ${path.basename(file)}` });
    },
    async resize(size) {
      await driver.manage().window().setRect(size);
      await waitFor(() => driver.executeScript(
        "return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", size.width, size.height),
      { what: `the window at ${size.width} × ${size.height}` });
      await sleep(300); // the stage's resize observer
    },
    /** A screenshot of the display, and where the page's top-left corner lies on it. */
    async shot(name) {
      const window = await sablo.mainWindow();
      const geometry = Object.fromEntries((await xdotool("getwindowgeometry", "--shell", window))
        .split("\n").map((line) => line.split("=")));
      return { file: await screenshot(name), x: Number(geometry.X), y: Number(geometry.Y) };
    },
  };
  return h;
}

/** The cells of a 4 × 4 grid over `rect` (page pixels) of the screenshot that are mostly red. */
async function redCells(shot, rect) {
  const crop = `${Math.round(rect.width)}x${Math.round(rect.height)}+${Math.round(shot.x + rect.left)}+${Math.round(shot.y + rect.top)}`;
  const { stdout } = await run("convert", [shot.file, "-crop", crop, "+repage", "-resize", "4x4!", "txt:-"]);
  const cells = [];
  for (const line of stdout.split("\n")) {
    const m = line.match(/^(\d+),(\d+): \(([\d.]+),([\d.]+),([\d.]+)/);
    if (m && Number(m[3]) > 150 && Number(m[4]) < 110 && Number(m[5]) < 110) cells.push([Number(m[1]), Number(m[2])]);
  }
  return cells;
}

const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

before(async () => {
  media = await makeMedia();
});

after(() => {
  if (media) fs.rmSync(media.dir, { recursive: true, force: true });
});

// WebKit paints video through GL where it can, and through its own software sink where it has
// no GL context for video (seen under load): the second paints the first frames of a turned
// clip unturned. The picture must be upright on both. Without a GPU the program picks the
// software sink itself; "0" asks for GL, which a machine with a GPU gets.
for (const sink of ["gl", "software"]) {
  describe(`a clip stored with a quarter turn, video sink ${sink}`, () => {
    let standIn;
    let sablo;
    let busy;
    before(async () => {
      busy = keepBusy(2);
      standIn = await startStandIn();
      sablo = await startSablo({
        standIn,
        signedIn: true,
        env: { WEBKIT_GST_DISABLE_GL_SINK: sink === "software" ? "1" : "0" },
      });
    });
    after(async () => {
      busy?.stop();
      await stopAll(sablo, standIn);
    });

    test("is shown upright, marker top-left, import after import while two processors are busy", async () => {
      const h = helpers(sablo);
      for (let round = 1; round <= 3; round++) {
        await h.importFile(media.rotated);
        await waitFor(() => sablo.driver.executeScript(
          "return document.querySelector('.preview-tag')?.textContent === 'Original_1080x1920'"),
        { timeoutMs: 30000, what: "the upright size" });
        const frame = await h.rect(".media-frame");
        assert.ok(frame.height > frame.width, `a portrait frame: ${JSON.stringify(frame)}`);
        // Screenshots until the picture shows, then two more: none may show it sideways.
        const seen = [];
        const deadline = Date.now() + 30000;
        let upright = 0;
        while (upright < 3 && Date.now() < deadline) {
          const shot = await h.shot(`reach-rotated-${sink}-${round}`);
          const cells = await redCells(shot, frame);
          seen.push(cells.map(([x, y]) => `${x},${y}`).join(" ") || "none");
          assert.ok(cells.every(([x, y]) => x < 2 && y < 2),
            `round ${round}: the marker lies in the upright top-left quarter, not at ${seen.at(-1)} (${seen.join(" | ")})`);
          if (cells.some(([x, y]) => x === 0 && y === 0)) upright++;
        }
        assert.equal(upright, 3, `round ${round}: the picture showed (${seen.join(" | ")})`);
      }
    });
  });
}

describe("the editor", () => {
  let standIn;
  let sablo;
  let h;
  before(async () => {
    standIn = await startStandIn();
    // An update on offer, for the update dialog (the feed signs its answer with this key).
    const key = path.join(media.dir, "update.key");
    await run("minisign", ["-G", "-W", "-f", "-p", path.join(media.dir, "update.pub"), "-s", key]);
    await standIn.control({ set: { update: "offer", update_version: "0.2.0", update_key: key } });
    sablo = await startSablo({ standIn, signedIn: true });
    h = helpers(sablo);
  });
  after(() => stopAll(sablo, standIn));

  test("draws all eight filmstrip tiles of a 4K clip while four processors are busy, import after import", async () => {
    const busy = keepBusy(4);
    try {
      for (let round = 1; round <= 2; round++) {
        await h.importFile(media.uhd);
        await waitFor(() => sablo.driver.executeScript(
          "return document.querySelector('.track')?.style.backgroundImage.startsWith('url(\"data:image/jpeg')"),
        { timeoutMs: 240000, intervalMs: 500, what: "the filmstrip" });
        const means = await sablo.driver.executeAsyncScript(TILE_LUMINANCE);
        assert.ok(means, "the strip decodes");
        means.forEach((mean, i) => assert.ok(mean > 20, `round ${round}, tile ${i + 1} is drawn: ${means.map((m) => m.toFixed(1)).join(", ")}`));
      }
    } finally {
      busy.stop();
    }
    await h.shot("reach-filmstrip");
  });

  /** Toast, apply button and track at the window's present size. */
  async function checkToast(what) {
    const toast = await h.rect(".toast-message");
    assert.ok(toast, `${what}: a toast`);
    const view = await sablo.driver.executeScript("return { width: innerWidth, height: innerHeight }");
    for (const [css, name] of [[".apply-button", "the apply button"], [".track", "the timeline track"]]) {
      const r = await h.rect(css);
      assert.ok(!overlap(toast, r), `${what} at ${view.width} × ${view.height}: the toast ${JSON.stringify(toast)} covers ${name} ${JSON.stringify(r)}`);
    }
    assert.ok(toast.left >= 0 && toast.right <= view.width && toast.bottom <= view.height, `${what}: the toast inside the window`);
    const reachable = await sablo.driver.executeScript(`const b = document.querySelector(".toast-dismiss");
      const r = b.getBoundingClientRect();
      return b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));`);
    assert.ok(reachable, `${what} at ${view.width} × ${view.height}: the dismiss button is reachable`);
  }

  test("a toast covers neither the apply button nor the timeline, at the minimum and the default size", async () => {
    await h.importFile(media.photo);
    await h.click("Blur photo");
    await waitFor(async () => (await h.toast()).startsWith("Ready to review"), { timeoutMs: 120000, what: "the review toast" });
    for (const size of SIZES) {
      await h.resize(size);
      await checkToast("the review toast");
    }
    await h.shot("reach-toast-review");
    // A longer one: the export's full path.
    await h.click("Export");
    await sablo.feedPanel(media.saved);
    await waitFor(async () => (await h.toast()).startsWith("Export saved to "), { what: "the export toast" });
    for (const size of [...SIZES].reverse()) {
      await h.resize(size);
      await checkToast("the export toast");
    }
    await h.shot("reach-toast-export");
    await h.click("Dismiss");
    await waitFor(async () => (await h.toast()) === "", { what: "the toast to go" });
  });

  test("a long file name is cut with its ellipsis in the room the actions leave, at every width", async () => {
    // The photo of the test before: its 90-character name, and "Open" shown after its export.
    await sablo.driver.findElement(buttonNamed("Open"));
    for (const width of [920, 1000, 1100, 1180, 1300, 1400]) {
      await h.resize({ width, height: 700 });
      const name = await h.rect(".file-name");
      const pill = await h.rect(".connection-pill");
      const actions = await h.rect(".topbar-actions");
      const cut = await sablo.driver.executeScript(
        "const n = document.querySelector('.file-name'); return n.scrollWidth > n.clientWidth && getComputedStyle(n).textOverflow === 'ellipsis'");
      assert.ok(name.right <= actions.left, `at ${width}: the name (${name.left}–${name.right}) ends before the actions (${actions.left})`);
      assert.ok(name.left >= pill.right, `at ${width}: the name (${name.left}) starts after the pill (${pill.right})`);
      assert.ok(name.width > 40, `at ${width}: some of the name shows (${name.width}px)`);
      assert.ok(cut, `at ${width}: the name is cut with an ellipsis`);
    }
    await h.resize(SIZES[0]);
    await h.shot("reach-long-name");
  });

  describe("from the keyboard, through the X server", () => {
    const key = (...keys) => xdotool("key", "--clearmodifiers", ...keys);
    const active = () => sablo.driver.executeScript(`const el = document.activeElement;
      return el && el !== document.body ? { label: el.getAttribute("aria-label") || el.textContent.trim(),
        inPopover: !!el.closest(".settings-popover"), inDialog: !!el.closest(".update-dialog") } : null;`);
    /** Presses Tab until `test(active())` holds; gives the number of presses. */
    async function tabTo(predicate, what, limit = 80) {
      for (let i = 0; i < limit; i++) {
        const now = await active();
        if (now && predicate(now)) return i;
        await key("Tab");
        await sleep(60);
      }
      throw new Error(`Tab never reached ${what}`);
    }
    // What a focused control shows: its ring, and whether anything makes it invisible.
    const RING = `const el = document.activeElement; const st = getComputedStyle(el);
      let opacity = 1; for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      return { id: [...document.querySelectorAll("*")].indexOf(el),
        label: el.getAttribute("aria-label") || el.textContent.trim() || el.tagName,
        visible: el.matches(":focus-visible"), style: st.outlineStyle, width: parseFloat(st.outlineWidth), opacity,
        hidden: st.visibility !== "visible" };`;

    before(async () => {
      await h.resize(SIZES[1]);
      await h.importFile(media.rotated);
      await waitFor(() => sablo.driver.executeScript(
        "return !document.querySelector('.seek')?.disabled"), { timeoutMs: 30000, what: "the seek slider" });
      await waitFor(() => present(sablo.driver, '[data-testid="update-dot"]'),
        { what: "the update on offer" });
      await xdotool("windowfocus", "--sync", await sablo.mainWindow());
      await sleep(300);
    });

    test("every control reached by Tab shows a 2 px ring, the seek slider's too", async () => {
      await tabTo((a) => a.label === "Seek through video", "the seek slider");
      const seen = new Map();
      for (let i = 0; i < 80; i++) {
        const ring = await sablo.driver.executeScript(RING);
        if (seen.has(ring.id)) break;
        seen.set(ring.id, ring.label);
        assert.ok(ring.visible && ring.style !== "none" && ring.width >= 2 && ring.opacity > 0.3 && !ring.hidden,
          `"${ring.label}" shows its focus: ${JSON.stringify(ring)}`);
        await key("Tab");
        await sleep(60);
      }
      const labels = [...seen.values()];
      assert.ok(labels.includes("Seek through video") && labels.includes("Settings") && labels.length > 15,
        `Tab went round: ${labels.join(", ")}`);
      await h.shot("reach-focus");
    });

    test("the settings popover takes the focus, keeps it, and gives it back to the gear", async () => {
      await tabTo((a) => a.label === "Settings", "the settings button");
      await key("Return");
      await waitFor(async () => (await active())?.inPopover, { what: "the focus in the popover" });
      for (const press of ["Tab", "Tab", "Tab", "Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab"]) {
        await key(press);
        await sleep(80);
        assert.ok((await active())?.inPopover, `after ${press} the focus stays in the popover: ${JSON.stringify(await active())}`);
      }
      await key("Escape");
      await waitFor(async () => (await active())?.label === "Settings", { what: "the focus back on the gear" });
    });

    test("the update dialog takes the focus, keeps it, and gives it back on Escape", async () => {
      await key("Return");
      await waitFor(async () => (await active())?.inPopover, { what: "the focus in the popover" });
      for (let i = 0; i < 5 && !(await active())?.label.startsWith("Update to 0.2.0"); i++) {
        await key("Tab");
        await sleep(80);
      }
      await key("Return");
      await waitFor(async () => (await active())?.label === "Later", { what: "the focus on Later" });
      for (const press of ["Tab", "Tab", "Tab", "shift+Tab", "shift+Tab", "shift+Tab"]) {
        await key(press);
        await sleep(80);
        assert.ok((await active())?.inDialog, `after ${press} the focus stays in the dialog: ${JSON.stringify(await active())}`);
      }
      await h.shot("reach-update-dialog");
      await key("Escape");
      await waitFor(async () => !(await present(sablo.driver, ".update-dialog")), { what: "the dialog to close" });
      await waitFor(async () => (await active())?.label === "Settings", { what: "the focus back on the gear" });
    });
  });
});
