// A video past the preview scheme's 32 MiB whole-file cap in the real web view: its player asks
// for it with no range at first, and must get a picture; a pause longer than the preview server's
// 30 s stall limit must not end its playback.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";
import { clickButton, sleep, startSablo, startStandIn, stopAll, waitFor } from "./harness.mjs";

const run = promisify(execFile);
let standIn;
let sablo;
let dir;
let video;
const js = (script, ...args) => sablo.driver.executeScript(script, ...args);
const element = "const v = document.querySelector('video.media');";

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "sablo-large-"));
  video = path.join(dir, "large.mp4");
  // A busy picture at a nearly lossless quality: about 100 MiB for a minute, index first.
  await run("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=60",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60",
    "-vf", "format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "6", "-c:a", "aac",
    "-movflags", "+faststart", video]);
  assert.ok(fs.statSync(video).size > 48 * 1048576, "the clip is past the whole-file cap");
  standIn = await startStandIn();
  sablo = await startSablo({ standIn, signedIn: true });
});

after(async () => {
  try {
    await stopAll(sablo, standIn);
  } finally {
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("a large video is shown, and plays on after a long pause", async () => {
  await waitFor(() => js("return document.body.innerText.includes('Start with your video')"), {
    timeoutMs: 60000,
    what: "the editor",
  });
  await clickButton(sablo.driver, "Import media");
  await sablo.feedPanel(video);
  await waitFor(() => js(`${element} return !!v && v.readyState >= 2`), { timeoutMs: 90000, what: "the video's picture" });
  assert.ok(!(await js("return document.body.innerText.includes('Preview unavailable')")));
  await clickButton(sablo.driver, "Crop, trim & audio");
  await js(`${element} window.sabloError = null; v.addEventListener('error', () => (window.sabloError = v.error?.code ?? -1)); v.play()`);
  await waitFor(() => js(`${element} return v.currentTime > 1`), { timeoutMs: 90000, what: "the video to play" });
  await js(`${element} v.pause()`);
  const pausedAt = await js(`${element} return v.currentTime`);
  await sleep(40000);
  await js(`${element} v.play()`);
  await waitFor(() => js(`${element} return v.currentTime > arguments[0] + 5`, pausedAt), {
    timeoutMs: 90000,
    what: "the video to play on after the pause",
  });
  assert.equal(await js("return window.sabloError"), null);
});
