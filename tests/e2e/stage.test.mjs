// The stage in the real window while half the processors are kept busy: the paused picture is
// the frame at the playhead, compared with what ffmpeg decodes of the same clip at that time,
// after import, a click on the track, a drag along it, play then pause, a resize and a crop
// change, for a plain clip and one stored with a quarter turn; on the video sink the program
// takes on a machine without a GPU, and on the GL sink that a machine with one gets. Then a web
// process that dies: the user is told what happened and can go on. The track, Play and Pause,
// the notice and the import after it are worked through the X server. Screenshots go to
// build/screenshots/stage-*.png.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { choose, clickButton, screenshot, sleep, startSablo, startStandIn, stopAll, waitFor, xdotool } from "./harness.mjs";
import { descendants, keepBusy, makeClip, SETTLE_MS, stage } from "./picture.mjs";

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

// The program's own choice of video sink (nothing about it in the environment), and the GL sink,
// which a machine with a GPU gets. The web process is killed on the first only.
const SINKS = [
  { name: "the program's own choice", tag: "own", value: undefined },
  { name: "GL", tag: "gl", value: "0" },
];

for (const sink of SINKS) describe(`the paused picture, video sink ${sink.name}, with half the processors busy`, () => {
  const own = sink.value === undefined;
  let standIn;
  let sablo;
  let busy;
  let h;
  before(async () => {
    busy = keepBusy(Math.max(1, Math.floor(os.cpus().length / 2)));
    standIn = await startStandIn();
    sablo = await startSablo({ standIn, signedIn: true, env: { WEBKIT_GST_DISABLE_GL_SINK: sink.value } });
    h = stage(sablo);
    await sablo.driver.manage().window().setRect({ width: 1180, height: 820 });
  });
  after(async () => {
    busy?.stop();
    await stopAll(sablo, standIn);
  });

  if (own) test("the web view is given the software video sink where the machine has no render node", async (t) => {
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
      await h.expectFrame(file, `${sink.tag}-${clip}-import`);

      await h.clickAt("input.seek", 0.4);
      await waitFor(async () => (await h.settledPosition()).time > 3, { what: "the seek to 40 %" });
      await h.expectFrame(file, `${sink.tag}-${clip}-click`);

      await h.drag("input.seek", 0.2, 0.7);
      await waitFor(async () => (await h.settledPosition()).time > 6, { what: "the drag to 70 %" });
      await h.expectFrame(file, `${sink.tag}-${clip}-drag`);

      await clickButton(sablo.driver, "Crop, trim & audio");
      for (let round = 1; round <= 2; round++) {
        await h.clickAt("input.seek", 0.1 * round);
        await waitFor(async () => Math.abs((await h.settledPosition()).time - round) < 0.6, { what: `the seek to ${round} s` });
        const start = (await h.settledPosition()).time;
        await h.press("Play");
        await waitFor(() => sablo.driver.executeScript(
          "const v = document.querySelector('video.media'); return !v.paused && v.currentTime > arguments[0] + 0.6", start),
        { timeoutMs: 30000, what: "the video to play" });
        await h.press("Pause");
        const { time: shown } = await h.expectFrame(file, `${sink.tag}-${clip}-pause-${round}`);
        assert.ok(shown > start, `round ${round}: paused after ${start} s (at ${shown} s)`);
      }

      // Where the bar crosses the middle, which the square crop keeps.
      await h.clickAt("input.seek", 0.25);
      await waitFor(async () => Math.abs((await h.settledPosition()).time - 2.5) < 0.6, { what: "the seek to 2.5 s" });
      const window = (await h.geometry()).window;
      await xdotool("windowsize", window, "1380", "960");
      await waitFor(() => sablo.driver.executeScript("return window.innerWidth === 1380 && window.innerHeight === 960"),
        { what: "the larger window" });
      await h.expectFrame(file, `${sink.tag}-${clip}-resize`);

      await choose(sablo.driver, "Crop aspect ratio", "1:1");
      await waitFor(async () => {
        const r = await h.rect(".media-frame");
        return r && Math.abs(r.width - r.height) < 2;
      }, { what: "the square crop" });
      await h.expectFrame(file, `${sink.tag}-${clip}-crop`);
      await clickButton(sablo.driver, "Reset edits");
    });
  }

  // The web view's driver ends its session with the page's process, so from the kill on the
  // test sees and acts through the X server only; it comes last.
  if (own) test("a web process that dies: the page comes back, the user is told what was closed and what to do, and goes on", async () => {
    await h.importFile(media.turned);
    const shown = await h.settledPosition();
    const importAt = await sablo.driver.executeScript(`const b = [...document.querySelectorAll("button")]
      .find((b) => b.textContent.trim() === "Import another video").getBoundingClientRect();
      return { x: b.right - 12, y: b.top + b.height / 2 };`);
    const killed = descendants(sablo.pid(), "WebKitWebProcess");
    assert.ok(killed.length > 0, "the page runs in a web process");
    for (const pid of killed) process.kill(pid, "SIGKILL");

    const notice = await waitFor(async () => {
      const own = await sablo.windows();
      const named = await xdotool("search", "--onlyvisible", "--name", "^Editor reloaded$").catch(() => "");
      return named.split("\n").find((id) => own.includes(id)) ?? null;
    }, { timeoutMs: 30000, what: "the notice that the editor was reloaded" });
    await waitFor(() => descendants(sablo.pid(), "WebKitWebProcess").some((pid) => !killed.includes(pid)),
      { timeoutMs: 30000, what: "a new web process" });
    await screenshot("stage-reload-notice");

    // Dismissed from the keyboard; then the file imported again, as the notice says.
    await xdotool("windowfocus", "--sync", notice).catch(() => {});
    await xdotool("key", "--clearmodifiers", "Return");
    await waitFor(async () => !(await sablo.windows()).includes(notice), { what: "the notice to close" });
    const g = await h.geometry();
    // "Import media" ends where "Import another video" ended. The page may still be loading.
    for (let attempt = 1; ; attempt++) {
      await xdotool("mousemove", String(Math.round(g.x + importAt.x)), String(Math.round(g.y + importAt.y)));
      await sleep(100);
      await xdotool("click", "1");
      try {
        await sablo.waitForPanel();
        break;
      } catch (error) {
        if (attempt === 4) throw error;
      }
    }
    await sablo.feedPanel(media.turned);
    await h.expectPicture(media.turned, { ...shown, time: 0 }, "after-reload", 2 * SETTLE_MS);
  });
});
