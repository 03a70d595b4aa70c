// The desktop shell in the real program: the embedded page under its policy, the bridge and
// its grant, navigation, the window's size and close, previews through the open panel, and a
// shell that cannot start.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import url from "node:url";
import { promisify } from "node:util";
import {
  desktopProgram,
  programWindows,
  screenshot,
  sleep,
  startSablo,
  waitFor,
} from "./harness.mjs";

const run = promisify(execFile);

describe("the embedded page", () => {
  let sablo;
  before(async () => {
    sablo = await startSablo();
  });
  after(async () => sablo?.stop());

  test("status answers through the bridge with the start-up state", async () => {
    const reply = await sablo.invoke("status");
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.deepEqual(
      { ...reply.value, workerReady: undefined },
      {
        signedIn: false,
        running: false,
        progress: 0,
        phase: "Ready when you are",
        hasResult: false,
        workerReady: undefined,
        resultPreview: null,
      },
    );
    await screenshot("shell-start");
  });

  test("an inline script is refused by the policy", async () => {
    const outcome = await sablo.driver.executeAsyncScript(`
      const done = arguments[0];
      let violation = null;
      document.addEventListener("securitypolicyviolation",
        (e) => { violation = e.violatedDirective; }, { once: true });
      const script = document.createElement("script");
      script.textContent = "document.documentElement.dataset.inline = 'ran';";
      document.body.appendChild(script);
      setTimeout(() => done({ ran: document.documentElement.dataset.inline ?? null, violation }), 300);
    `);
    assert.equal(outcome.ran, null);
    assert.match(String(outcome.violation), /script-src/);
  });

  test("commands outside the twelve are refused, names match exactly", async () => {
    for (const name of ["plugin:event|listen", "Status", "stat", "status ", ""]) {
      const reply = await sablo.invoke(name);
      assert.equal(reply.ok, false, name);
      assert.equal(reply.error, "Command not allowed", name);
    }
  });

  test("a sentence comes back unchanged", async () => {
    const reply = await sablo.invoke("open_saved_result");
    assert.deepEqual({ ok: reply.ok, error: reply.error }, { ok: false, error: "Export a file first" });
  });

  test("navigation away from the page is refused", async () => {
    const server = http.createServer((_, res) => res.end("<p>elsewhere</p>"));
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    try {
      // The refused load never finishes: wait for it only briefly.
      await sablo.driver.manage().setTimeouts({ pageLoad: 2000 });
      await sablo.driver
        .get(`http://127.0.0.1:${server.address().port}/`)
        .catch(() => {}); // the refused load may be reported as an error
      await sleep(500);
      assert.match(await sablo.driver.getCurrentUrl(), /^sablo:\/\/localhost\//);
      await sablo.driver.executeScript("window.location.href = 'https://example.org/'");
      await sleep(500);
      assert.match(await sablo.driver.getCurrentUrl(), /^sablo:\/\/localhost\//);
    } finally {
      await sablo.driver.manage().setTimeouts({ pageLoad: 30000 });
      server.close();
    }
  });

  test("no new window, frame or foreign navigation comes out of the page", async () => {
    const requests = [];
    const server = http.createServer((req, res) => {
      requests.push(req.url);
      res.setHeader("Content-Type", "text/html");
      res.end("<p>elsewhere</p>");
    });
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    const elsewhere = `http://127.0.0.1:${server.address().port}`;
    const windowsBefore = (await programWindows()).length;
    try {
      const opened = await sablo.driver.executeScript(
        `const w = window.open(arguments[0] + "/opened");
         const link = document.createElement("a");
         link.href = arguments[0] + "/blank";
         link.target = "_blank";
         document.body.appendChild(link);
         link.click();
         link.remove();
         return w === null;`,
        elsewhere,
      );
      assert.equal(opened, true, "window.open gives no window");
      const framed = await sablo.driver.executeAsyncScript(
        `const [src, done] = arguments;
         const frame = document.createElement("iframe");
         frame.src = src;
         document.body.appendChild(frame);
         setTimeout(() => {
           let reachable = false;
           try { reachable = !!frame.contentDocument && frame.contentDocument.body?.textContent !== ""; } catch {}
           frame.remove();
           done(reachable);
         }, 1000);`,
        `${elsewhere}/framed`,
      );
      assert.equal(framed, false, "the frame stays empty");
      for (const target of [
        "data:text/html,<p>data</p>",
        "file:///etc/hostname",
        "javascript:document.documentElement.dataset.ran='yes'",
      ]) {
        await sablo.driver.executeScript(
          `const link = document.createElement("a");
           link.href = arguments[0];
           document.body.appendChild(link);
           link.click();
           link.remove();`,
          target,
        );
        await sleep(500);
        assert.match(await sablo.driver.getCurrentUrl(), /^sablo:\/\/localhost\//, target);
        assert.equal(
          await sablo.driver.executeScript("return document.documentElement.dataset.ran ?? null"),
          null,
          target,
        );
      }
      await sleep(500);
      assert.deepEqual(requests, []);
      assert.equal((await programWindows()).length, windowsBefore);
      assert.equal((await sablo.invoke("status")).ok, true); // the page is still the app's
    } finally {
      server.close();
    }
  });

  test("the window opens at 1180 x 820 and cannot get smaller than 920 x 680", async () => {
    const window = sablo.driver.manage().window();
    assert.deepEqual(
      (({ width, height }) => ({ width, height }))(await window.getRect()),
      { width: 1180, height: 820 },
    );
    await window.setRect({ width: 500, height: 400 }).catch(() => {});
    await sleep(500);
    const rect = await window.getRect();
    assert.ok(rect.width >= 920 && rect.height >= 680, JSON.stringify(rect));
    const inner = await sablo.driver.executeScript("return [innerWidth, innerHeight]");
    assert.ok(inner[0] >= 920 && inner[1] >= 680, JSON.stringify(inner));
    await screenshot("shell-minimum-size");
  });

  test("closing the window while idle ends the program with status 0", async () => {
    assert.equal(await sablo.closeWindow(), 0);
  });
});

describe("a page of another origin", () => {
  let sablo;
  let server;
  before(async () => {
    server = http.createServer((_, res) => {
      res.setHeader("Content-Type", "text/html");
      res.end("<!doctype html><title>Other</title><p>another origin</p>");
    });
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    const pageUrl = `http://127.0.0.1:${server.address().port}/`;
    sablo = await startSablo({ args: ["--page-url", pageUrl], pageUrl });
  });
  after(async () => {
    await sablo?.stop();
    server?.close();
  });

  test("cannot reach the bridge", async () => {
    const reply = await sablo.invoke("status");
    assert.equal(reply.unavailable, true, JSON.stringify(reply));
    const handlers = await sablo.driver.executeScript(
      "return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sablo)",
    );
    assert.equal(handlers, "undefined");
  });
});

function makeMedia(folder) {
  const photo = path.join(folder, "photo.png");
  const video = path.join(folder, "clip.mp4");
  return Promise.all([
    run("convert", ["-size", "320x240", "gradient:orange-purple", photo]),
    run("ffmpeg", [
      "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
      "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264",
      "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video,
    ]),
  ]).then(() => ({ photo, video }));
}

function request(url, headers = {}, method = "GET") {
  return new Promise((resolve, reject) => {
    const call = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    call.on("error", reject);
    call.end();
  });
}

function residentBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]) * 1024;
}

/**
 * Sends a POST head claiming 512 MiB with a foreign and a repeated Host on `socket`, waits for
 * the answer, which must come before any of the body, then pushes 64 MiB of body anyway: the
 * server must drop it and close the connection.
 */
async function refusedWithoutItsBody(socket, origin) {
  let answer = "";
  socket.on("data", (chunk) => (answer += chunk.toString("latin1")));
  socket.on("error", () => {}); // the server resets what it no longer reads
  const closed = new Promise((resolve) => socket.once("close", resolve));
  socket.write(
    [
      `POST /${"a".repeat(43)} HTTP/1.1`,
      "Host: localhost.example",
      `Host: ${origin.host}`,
      "Content-Length: 536870912",
      "",
      "",
    ].join("\r\n"),
  );
  await waitFor(() => answer.includes("\r\n\r\n"), { timeoutMs: 5000, what: "the answer to the head" });
  assert.match(answer, /^HTTP\/1\.1 4\d\d /);
  assert.match(answer, /\r\nConnection: close\r\n/);
  const megabyte = Buffer.alloc(1 << 20, 0x61);
  for (let sent = 0; sent < 64 && !socket.destroyed; sent++) {
    if (!socket.write(megabyte)) {
      await Promise.race([new Promise((resolve) => socket.once("drain", resolve)), closed]);
    }
  }
  const late = Symbol("late");
  assert.notEqual(await Promise.race([closed, sleep(10000).then(() => late)]), late, "the connection stays open");
}

describe("previews through the open panel", () => {
  let sablo;
  let media;
  let folder;
  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), "sablo-media-"));
    media = await makeMedia(folder);
    sablo = await startSablo({ signedIn: true });
  });
  after(async () => {
    await sablo?.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  async function importFile(file, shot, program = sablo) {
    const pending = program.invokeLater("select_input");
    await program.feedPanel(file, { screenshotName: shot });
    const reply = await pending;
    assert.equal(reply.ok, true, JSON.stringify(reply));
    return reply.value;
  }

  test("a cancelled panel replies null", async () => {
    const pending = sablo.invokeLater("select_input");
    await sablo.feedPanel(null);
    assert.deepEqual(await pending, { id: (await pending).id, ok: true, value: null });
  });

  test("a photo is shown by an image from either form of the preview URL", async () => {
    const file = await importFile(media.photo, "shell-open-panel");
    assert.equal(file.name, "photo.png");
    assert.equal(file.kind, "image");
    const origin = await sablo.mediaOrigin();
    for (const src of [`${origin}/${file.preview}`, `sablo-media://localhost/${file.preview}`]) {
      const size = await sablo.driver.executeAsyncScript(
        `const [src, done] = arguments;
         const img = new Image();
         img.crossOrigin = "anonymous";
         img.onload = () => done([img.naturalWidth, img.naturalHeight]);
         img.onerror = () => done(null);
         img.src = src;`,
        src,
      );
      assert.deepEqual(size, [320, 240], src);
    }
  });

  test("a video plays and seeks from the loopback server", async () => {
    const file = await importFile(media.video);
    assert.equal(file.kind, "video");
    const origin = await sablo.mediaOrigin();
    const outcome = await sablo.driver.executeAsyncScript(
      `const [src, done] = arguments;
       const video = document.createElement("video");
       video.crossOrigin = "anonymous";
       video.muted = true;
       video.style.cssText = "position:fixed;left:0;top:0;width:320px;height:240px;z-index:9";
       document.body.appendChild(video);
       video.onerror = () => done({ error: video.error && video.error.code });
       const play = () => video.play().catch((e) => done({ error: String(e) }));
       video.addEventListener("loadedmetadata", play, { once: true });
       // Plays, pauses, seeks while paused, so that the position read is the one asked for and
       // not wherever playing took it meanwhile, then plays on from there.
       const started = () => {
         if (video.currentTime < 0.3) return;
         video.removeEventListener("timeupdate", started);
         video.addEventListener("pause", () => {
           video.addEventListener("seeked", seeked, { once: true });
           video.currentTime = 2;
         }, { once: true });
         video.pause();
       };
       const seeked = () => {
         const position = video.currentTime;
         const readyState = video.readyState;
         const onward = () => {
           if (video.currentTime <= position) return;
           video.removeEventListener("timeupdate", onward);
           done({ duration: video.duration, position, readyState, onward: video.currentTime,
             width: video.videoWidth });
         };
         video.addEventListener("timeupdate", onward);
         play();
       };
       video.addEventListener("timeupdate", started);
       video.src = src;`,
      `${origin}/${file.preview}`,
    );
    assert.equal(outcome.error, undefined, JSON.stringify(outcome));
    assert.ok(Math.abs(outcome.duration - 3) < 0.2, JSON.stringify(outcome));
    assert.ok(Math.abs(outcome.position - 2) < 0.05, JSON.stringify(outcome));
    assert.ok(outcome.readyState >= 2, `a frame at the new position: ${JSON.stringify(outcome)}`);
    assert.equal(outcome.width, 320);
    await screenshot("shell-video");

    const url = `${origin}/${file.preview}`;
    const size = fs.statSync(media.video).size;
    const ranged = await request(url, { Origin: "sablo://localhost", Range: "bytes=2-5" });
    assert.equal(ranged.status, 206);
    assert.equal(ranged.headers["content-range"], `bytes 2-5/${size}`);
    assert.equal(ranged.headers["access-control-allow-origin"], "sablo://localhost");
    assert.equal(ranged.headers["cache-control"], "no-store");
    assert.deepEqual(ranged.body, fs.readFileSync(media.video).subarray(2, 6));

    const head = await request(url, {}, "HEAD");
    assert.equal(head.status, 200);
    assert.equal(head.headers["content-length"], String(size));
    assert.equal(head.headers["access-control-allow-origin"], undefined);

    for (const [headers, status] of [
      [{ Origin: "https://example.org" }, 403],
      [{ Origin: "null" }, 403],
      [{ Range: "bytes=0-1,3-4" }, 416],
      [{ Host: "localhost.example:80" }, 403],
    ]) {
      const refused = await request(url, headers);
      assert.equal(refused.status, status, JSON.stringify(headers));
      assert.equal(refused.headers["cache-control"], "no-store");
    }
    assert.equal((await request(`${url}?t=1`)).status, 404);
    assert.equal((await request(url, {}, "POST")).status, 405);
  });

  test("a huge POST with a foreign and a repeated Host is refused from its head, and the program does not grow", async () => {
    const origin = new URL(await sablo.mediaOrigin());
    const pid = sablo.pid();
    assert.ok(pid, "the desktop's process");
    const before = residentBytes(pid);
    const socket = net.connect(Number(origin.port), origin.hostname);
    try {
      await once(socket, "connect");
      await refusedWithoutItsBody(socket, origin);
    } finally {
      socket.destroy();
    }
    const grown = residentBytes(pid) - before;
    assert.ok(grown < 16 << 20, `grew by ${grown} bytes`);
    assert.equal((await request(`${origin.origin}/${"a".repeat(43)}`)).status, 404); // still serving
  });

  test("the photo's id answers 404 once another file was selected", async () => {
    const photo = await importFile(media.photo);
    await importFile(media.video);
    const origin = await sablo.mediaOrigin();
    assert.equal((await request(`${origin}/${photo.preview}`)).status, 404);
  });

  async function closingTime(program) {
    const started = Date.now();
    assert.equal(await program.closeWindow(), 0);
    return Date.now() - started;
  }

  test("closing the window with preview connections open ends the program with status 0 as soon as without them", async (t) => {
    // The measure: a program with a video to preview, closed in this run with no connection open.
    const other = await startSablo({ signedIn: true });
    let without;
    try {
      await importFile(media.video, undefined, other);
      without = await closingTime(other);
    } finally {
      await other.stop();
    }
    const origin = new URL(await sablo.mediaOrigin());
    const sockets = await Promise.all(
      ["", `GET /${"a".repeat(43)} HTTP/1.1\r\nHo`].map(async (sent) => {
        const socket = net.connect(Number(origin.port), origin.hostname);
        socket.on("error", () => {});
        await once(socket, "connect");
        socket.write(sent);
        return socket;
      }),
    );
    try {
      // The server waits 10 s for a request head; a close that waited for it would take about
      // that much longer.
      const withOpen = await closingTime(sablo);
      t.diagnostic(`closing took ${withOpen} ms with the connections open, ${without} ms without`);
      assert.ok(withOpen - without < 5000, `closing took ${withOpen} ms with the connections open, ${without} ms without`);
    } finally {
      for (const socket of sockets) socket.destroy();
    }
  });
});

// A private folder as a desktop leaves it: "lock" inside, held by `holder` or by nobody.
function leavePrivateFolder(tmp, name) {
  const folder = path.join(tmp, name);
  fs.mkdirSync(folder, { mode: 0o700 });
  fs.writeFileSync(path.join(folder, "lock"), "", { mode: 0o600 });
  fs.writeFileSync(path.join(folder, "input.png"), "a user's photo", { mode: 0o600 });
  return folder;
}

describe("exporting through the save panel and opening with the default application", () => {
  let sablo;
  let folder;
  let tmp;
  let opened;
  let holder;
  const mode = (file) => fs.statSync(file).mode & 0o777;
  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), "sablo-export-"));
    tmp = path.join(folder, "tmp");
    fs.mkdirSync(tmp);
    opened = path.join(folder, "opened.txt");
    leavePrivateFolder(tmp, "sablo-Stale1");
    const held = leavePrivateFolder(tmp, "sablo-Held01");
    // Another running desktop: something holds the lock of its folder.
    holder = spawn("flock", ["--no-fork", "--exclusive", path.join(held, "lock"), "sleep", "120"], {
      stdio: "ignore",
    });
    await waitFor(
      () => run("flock", ["--nonblock", "--exclusive", path.join(held, "lock"), "true"]).then(() => false, () => true),
      { what: "the other desktop's lock" },
    );
    sablo = await startSablo({
      signedIn: true,
      env: { TMPDIR: tmp, SABLO_E2E_OPENED: opened, SABLO_E2E_OPENER_WAIT: "10" },
    });
  });
  after(async () => {
    await sablo?.stop();
    holder?.kill("SIGKILL");
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test("start-up removed the folder a killed desktop left, not the one in use", () => {
    assert.equal(fs.existsSync(path.join(tmp, "sablo-Stale1")), false);
    assert.equal(fs.existsSync(path.join(tmp, "sablo-Held01", "input.png")), true);
  });

  test("the result is saved where the panel says", async () => {
    const { photo } = await makeMedia(folder);
    const pending = sablo.invokeLater("select_input");
    await sablo.feedPanel(photo);
    assert.equal((await pending).ok, true);
    const edits = {
      start: 0, end: null, crop: "original", mute: false, detect_faces: false,
      remove_silence: false, regions: [{ shape: "circle", x: 0.25, y: 0.25, size: 0.5 }],
    };
    const ran = await sablo.invoke("run_task", { mode: "blur", edits });
    assert.equal(ran.ok, true, JSON.stringify(ran));

    const target = path.join(folder, "exported.png");
    const saving = sablo.invokeLater("save_result");
    await sablo.feedPanel(target, { screenshotName: "shell-save-panel" });
    const saved = await saving;
    assert.deepEqual({ ok: saved.ok, value: saved.value }, { ok: true, value: target });
    assert.equal(fs.statSync(target).mode & 0o777, 0o600);
    assert.equal(fs.readFileSync(target).subarray(1, 4).toString(), "PNG");

    // The run's private copies are the user's alone.
    const work = fs.readdirSync(tmp).filter((name) => /^sablo-[A-Za-z0-9]{6}$/.test(name) && name !== "sablo-Held01");
    assert.equal(work.length, 1, JSON.stringify(work));
    const workDir = path.join(tmp, work[0]);
    assert.equal(mode(workDir), 0o700);
    assert.equal(mode(path.join(workDir, "input.png")), 0o600);
    assert.equal(mode(path.join(workDir, "result.png")), 0o600);
  });

  async function openedLines(count) {
    return waitFor(
      () => {
        const lines = fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean) : [];
        return lines.length >= count ? lines : null;
      },
      { what: "the default application to be started" },
    );
  }

  test("the saved file and the support page open in the default application, which is not waited for", async () => {
    // The stand-in application stays 10 s, as a player or browser would: the answer must come
    // before it has ended.
    const ended = () => (fs.existsSync(`${opened}.ended`) ? fs.readFileSync(`${opened}.ended`, "utf8") : "");
    const openFile = await sablo.invoke("open_saved_result");
    assert.deepEqual(openFile, { id: openFile.id, ok: true, value: null });
    assert.doesNotMatch(ended(), /exported\.png/, "answered once the application had ended");
    const [file] = await openedLines(1); // GIO hands a local file over as its path
    assert.equal(file.startsWith("file:") ? url.fileURLToPath(file) : file, path.join(folder, "exported.png"));

    const support = await sablo.invoke("open_support");
    assert.equal(support.ok, true, JSON.stringify(support));
    assert.doesNotMatch(ended(), /contact-us/, "answered once the browser had ended");
    assert.equal((await sablo.invoke("status")).ok, true); // the window goes on answering
    const lines = await openedLines(2);
    assert.match(lines[1], /^https:\/\/[^/]+\/en\/contact-us$/);
  });
});

test("a shell that cannot start ends with 101 and says why", async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(desktopProgram, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (c) => (stderr += c));
  const [code] = await once(child, "exit");
  assert.equal(code, 101);
  assert.match(stderr, /^Sablo could not start: .+/m);
});
