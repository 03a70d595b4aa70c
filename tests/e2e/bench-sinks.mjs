// Benchmark of the web view's two video sinks, GL and software, in the real program with half
// the processors busy: how long the stage takes to show the frame at the playhead after an
// import and after seeks, how long the filmstrip of a 4K clip takes and how many of its tiles
// stay blank, and how often the web process dies over play/pause cycles of a turned clip.
// Prints each sink's figures and the ratio GL / software, both measured in the same run.
//
//   cd build && xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
//     env SABLO_BUILD_DIR=$PWD node ../tests/e2e/bench-sinks.mjs [cycles] [rounds]
//
// Not a test: CTest runs only *.test.mjs.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { clickButton, sleep, startSablo, startStandIn, stopAll, TILE_LUMINANCE, waitFor, xdotool } from "./harness.mjs";
import { descendants, ffmpeg, keepBusy, makeClip, stage } from "./picture.mjs";

const cycles = Number(process.argv[2] ?? 15);
const rounds = Number(process.argv[3] ?? 2);
// Long enough to tell a slow picture from one that never comes.
const LIMIT_MS = 60000;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

/** The GL sink draws through a thread of this name in the web process. */
function glThreads(pid) {
  let count = 0;
  for (const web of descendants(pid, "WebKitWebProcess")) {
    for (const task of fs.readdirSync(`/proc/${web}/task`)) {
      try {
        if (fs.readFileSync(`/proc/${web}/task/${task}/comm`, "utf8").startsWith("gstglcontext")) count++;
      } catch {
        // ended meanwhile
      }
    }
  }
  return count;
}

async function timed(fn) {
  const start = Date.now();
  try {
    await fn();
    return Date.now() - start;
  } catch {
    return null; // not within the limit
  }
}

async function measure(sink, media) {
  const standIn = await startStandIn();
  const sablo = await startSablo({ standIn, signedIn: true, env: { WEBKIT_GST_DISABLE_GL_SINK: sink.value } });
  const driver = sablo.driver;
  const h = stage(sablo);
  const figures = { picture: [], missed: 0, strip: [], blankTiles: 0, crashes: 0, glThreads: 0 };
  const frame = async (label) => {
    const ms = await timed(() => h.expectFrame(media.turned, `bench-${sink.name}-${label}`, LIMIT_MS));
    if (ms === null) figures.missed++;
    else figures.picture.push(ms);
  };
  const webProcesses = () => descendants(sablo.pid(), "WebKitWebProcess").join(",");
  /** A crash shows the notice: counted, dismissed, and the clip imported again. */
  const recover = async () => {
    const notice = (await xdotool("search", "--onlyvisible", "--name", "^Editor reloaded$").catch(() => ""))
      .split("\n").find((id) => id);
    if (!notice) return false;
    figures.crashes++;
    await xdotool("windowfocus", "--sync", notice).catch(() => {});
    await xdotool("key", "--clearmodifiers", "Return");
    await waitFor(async () => {
      try {
        return await driver.executeScript("return document.body.innerText.includes('Start with your video')");
      } catch {
        return false;
      }
    }, { timeoutMs: 60000, what: "the reloaded page" });
    await h.importFile(media.turned);
    return true;
  };
  try {
    await driver.manage().window().setRect({ width: 1180, height: 820 });
    for (let round = 0; round < rounds; round++) {
      await h.importFile(media.turned);
      await frame(`import-${round}`);
      for (const at of [0.4, 0.75, 0.15]) {
        await h.clickAt("input.seek", at);
        await sleep(300);
        await frame(`seek-${round}-${at}`);
      }
      const ms = await timed(async () => {
        await h.importFile(media.uhd);
        await waitFor(() => driver.executeScript(
          "return document.querySelector('.track')?.style.backgroundImage.startsWith('url(\"data:image/jpeg')"),
        { timeoutMs: 200000, what: "the filmstrip" });
      });
      if (ms !== null) figures.strip.push(ms);
      const means = ms !== null ? await driver.executeAsyncScript(TILE_LUMINANCE) : null;
      figures.blankTiles += means ? means.filter((m) => m <= 20).length : 8;
    }
    await h.importFile(media.turned);
    await clickButton(driver, "Crop, trim & audio");
    let processes = webProcesses();
    for (let cycle = 0; cycle < cycles; cycle++) {
      try {
        if ((await h.settledPosition()).time > 3.5) {
          await h.clickAt("input.seek", 0.05);
          await waitFor(async () => (await h.settledPosition()).time < 1.5, { what: "the seek back" });
        }
        const start = (await h.settledPosition()).time;
        await h.press("Play");
        await waitFor(() => driver.executeScript(
          "const v = document.querySelector('video.media'); return !v.paused && v.currentTime > arguments[0] + 0.5", start),
        { timeoutMs: 30000, what: "play" });
        figures.glThreads = Math.max(figures.glThreads, glThreads(sablo.pid()));
        await h.press("Pause");
        await frame(`cycle-${cycle}`);
      } catch (error) {
        if (!(await recover())) console.log(`# ${sink.name}, cycle ${cycle}: ${error.message}`);
        else await clickButton(driver, "Crop, trim & audio");
      }
      if (webProcesses() !== processes && !(await recover().catch(() => false))) figures.crashes++;
      processes = webProcesses();
    }
  } finally {
    await stopAll(sablo, standIn);
  }
  return figures;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sablo-bench-sinks-"));
const media = {
  turned: await makeClip(dir, "turned", { width: 1080, height: 1920, turned: true }),
  uhd: path.join(dir, "pattern-2160p.mp4"),
};
await ffmpeg("-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30:duration=4", "-vf", "format=yuv420p",
  "-c:v", "libx264", "-preset", "ultrafast", media.uhd);
const busy = keepBusy(Math.max(1, Math.floor(os.cpus().length / 2)));
const sinks = [{ name: "software", value: "1" }, { name: "gl", value: "0" }];
const results = {};
try {
  for (const sink of sinks) {
    results[sink.name] = await measure(sink, media);
    console.log(`# ${sink.name}: ${JSON.stringify(results[sink.name])}`);
  }
} finally {
  busy.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
const row = (name, f) => [
  name.padEnd(9),
  `picture median ${String(median(f.picture)).padStart(6)} ms, max ${String(Math.max(...f.picture)).padStart(6)} ms`,
  `missed ${f.missed}/${f.picture.length + f.missed}`,
  `strip median ${String(median(f.strip)).padStart(6)} ms`,
  `blank tiles ${f.blankTiles}/${rounds * 8}`,
  `web process crashes ${f.crashes}/${cycles} cycles`,
  `gstglcontext threads ${f.glThreads}`,
].join(" | ");
console.log(`load: ${Math.floor(os.cpus().length / 2)} spinning processes, load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
for (const sink of sinks) console.log(row(sink.name, results[sink.name]));
const { gl, software } = results;
console.log(`ratio gl / software: picture median ${(median(gl.picture) / median(software.picture)).toFixed(2)}, ` +
  `strip median ${(median(gl.strip) / median(software.strip)).toFixed(2)}`);
