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
import { By } from "selenium-webdriver";
import { screenshot as capture, sleep, startSablo, startStandIn, waitFor, xdotool } from "./harness.mjs";

const run = promisify(execFile);
const here = path.dirname(new URL(import.meta.url).pathname);
const astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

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
  return { dir, photo, video, saved: path.join(dir, "exported.png") };
}

const driver = () => sablo.driver;

function buttonNamed(text) {
  return By.xpath(`//button[normalize-space(.)=${JSON.stringify(text)} or @aria-label=${JSON.stringify(text)}]`);
}

async function click(text) {
  const element = await waitFor(async () => {
    const [found] = await driver().findElements(buttonNamed(text));
    return found && (await found.isEnabled()) ? found : null;
  }, { timeoutMs: 30000, what: `an enabled button "${text}"` });
  await element.click();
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
  // Closing the window first lets the program end before its home folder is removed.
  if (sablo) await sablo.closeWindow().catch(() => {});
  await sablo?.stop();
  await standIn?.stop();
  if (media) fs.rmSync(media.dir, { recursive: true, force: true });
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
  await waitFor(async () => (await driver().findElements(By.css(".processing-overlay"))).length > 0, {
    timeoutMs: 30000,
    what: "the processing overlay",
  });
  await waitFor(async () => /[1-9]\d*%/.test(await driver().findElement(By.css(".processing-percent")).getText()), {
    timeoutMs: 60000,
    what: "progress above 0%",
  });
  await screenshot("editor-processing");
  await click("Cancel processing");
  await waitFor(async () => (await driver().findElements(By.css(".processing-overlay"))).length === 0, {
    timeoutMs: 30000,
    what: "the overlay to go",
  });
  await waitFor(async () => (await toast()) !== "", { what: "the cancelled run's sentence" });
  assert.notEqual(await toast(), "Ready to review. Check the full video for missed faces before exporting.");
  await waitForText("Original_640x640");
  await sleep(200);
});

test("help and support in the settings opens the service's contact page in the browser", async () => {
  await click("Settings");
  await click("Help & support");
  await waitFor(() => fs.existsSync(opened) && /^https:\/\/\S+\/en\/contact-us$/m.test(fs.readFileSync(opened, "utf8")), {
    what: "the opener to be asked for the contact page",
  });
});
