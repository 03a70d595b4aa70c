import { STRIP_HEIGHT, STRIP_QUALITY, STRIP_WIDTH, TILE_WIDTH, tilePlacement, tileTimes } from "./filmstrip";

// One limit for the whole strip: a busy machine may take long over a large clip, but a strip
// whose element never answers must still end. Tiles not reached by then stay empty.
export const STRIP_LIMIT_MS = 180_000;
// An element that sends no media event for this long has stalled; it is replaced by a new one.
export const STALL_MS = 10_000;
// The wait for the metadata, tried again from a new element until the strip's limit.
export const METADATA_LIMIT_MS = 15_000;
// A seek whose frame does not reach the canvas is tried again, each time a frame earlier so
// that it is decoded afresh, from a new element every few tries. Until the web view says it
// has presented the frame, a try waits for it, longer each time (this much more per try);
// a frame presented but not drawn is not waited for: only a new seek brings it.
const TILE_TRIES = 12;
const REOPEN_EVERY = 4;
const FRAME_PATIENCE_MS = 1000;
const RETRY_STEP_S = 0.04;
// How often a tile is drawn again while its frame is awaited.
const REDRAW_MS = 150;
// How far the presented frame may lie from the time asked for (a frame or two).
const FRAME_TOLERANCE_S = 0.2;

// Events by which an element shows that it is still at work.
const ACTIVITY = [
  "loadstart", "progress", "durationchange", "loadedmetadata", "loadeddata", "canplay",
  "canplaythrough", "seeking", "seeked", "timeupdate", "waiting", "resize",
];

class Stalled extends Error {}
class Failed extends Error {}

const sleep = (ms: number) => new Promise<void>((resolve) => window.setTimeout(resolve, ms));

/**
 * Waits for the event `ok` of `video` for as long as the element keeps sending media events,
 * at most `limitMs` in all (and never past `deadline`). Rejects with Stalled when it falls
 * silent or the limit passes, with Failed on a media error.
 */
export function waitForEvent(
  video: HTMLMediaElement,
  ok: string,
  deadline: number,
  limitMs = Number.POSITIVE_INFINITY,
): Promise<void> {
  return new Promise((resolve, reject) => {
    const end = Math.min(deadline, Date.now() + limitMs);
    let silence = 0;
    let overall = 0;
    const finish = (fn: () => void) => {
      video.removeEventListener(ok, onOk);
      video.removeEventListener("error", onError);
      for (const name of ACTIVITY) video.removeEventListener(name, onActivity);
      window.clearTimeout(silence);
      window.clearTimeout(overall);
      fn();
    };
    const onOk = () => finish(resolve);
    const onError = () => finish(() => reject(new Failed("media error")));
    const stall = () => finish(() => reject(new Stalled(`no ${ok}`)));
    const onActivity = () => {
      window.clearTimeout(silence);
      silence = window.setTimeout(stall, STALL_MS);
    };
    video.addEventListener(ok, onOk);
    video.addEventListener("error", onError);
    for (const name of ACTIVITY) video.addEventListener(name, onActivity);
    onActivity();
    overall = window.setTimeout(stall, Math.max(0, end - Date.now()));
  });
}

interface FrameWatch {
  /** Resolves once the web view has presented a frame near the time asked for. */
  shown: Promise<void>;
  isShown: () => boolean;
  stop: () => void;
}

/** Watches for a presented frame near `time`; started before the seek, so it cannot slip by. */
function watchFrame(video: HTMLVideoElement, time: number): FrameWatch {
  let seen = false;
  let handle = 0;
  let stopped = false;
  const shown = new Promise<void>((resolve) => {
    if (typeof video.requestVideoFrameCallback !== "function") return;
    const onFrame: VideoFrameRequestCallback = (_now, meta) => {
      if (stopped) return;
      if (Math.abs(meta.mediaTime - time) <= FRAME_TOLERANCE_S) {
        seen = true;
        resolve();
      } else handle = video.requestVideoFrameCallback(onFrame);
    };
    handle = video.requestVideoFrameCallback(onFrame);
  });
  return {
    shown,
    isShown: () => seen,
    stop: () => {
      stopped = true;
      if (typeof video.cancelVideoFrameCallback === "function") video.cancelVideoFrameCallback(handle);
    },
  };
}

/**
 * What tile i holds: "blank" when nothing was drawn into it (the element had no frame to
 * give), "dark" when only black pixels, "drawn" otherwise.
 */
export function tileState(ctx: CanvasRenderingContext2D, i: number): "blank" | "dark" | "drawn" {
  let data: Uint8ClampedArray;
  try {
    data = ctx.getImageData(i * TILE_WIDTH, 0, TILE_WIDTH, STRIP_HEIGHT).data;
  } catch {
    return "drawn"; // unreadable: keep what was drawn
  }
  let opaque = false;
  for (let p = 0; p < data.length; p += 4) {
    if (data[p + 3] === 0) continue;
    opaque = true;
    if (Math.max(data[p], data[p + 1], data[p + 2]) > 12) return "drawn";
  }
  return opaque ? "dark" : "blank";
}

function drawTile(ctx: CanvasRenderingContext2D, video: HTMLVideoElement, i: number): void {
  const w = video.videoWidth;
  const h = video.videoHeight;
  if (!w || !h) return;
  const r = tilePlacement(i, w, h);
  ctx.save();
  ctx.beginPath();
  ctx.rect(i * TILE_WIDTH, 0, TILE_WIDTH, STRIP_HEIGHT);
  ctx.clip();
  ctx.clearRect(i * TILE_WIDTH, 0, TILE_WIDTH, STRIP_HEIGHT);
  ctx.drawImage(video, r.left, r.top, r.width, r.height);
  ctx.restore();
}

/**
 * Draws eight frames of the video at `url` into one 512 × 108 JPEG and hands
 * its data URL to `done`. The returned function abandons the work.
 */
export function buildFilmstrip(url: string, done: (dataUrl: string) => void): () => void {
  const canvas = document.createElement("canvas");
  canvas.width = STRIP_WIDTH;
  canvas.height = STRIP_HEIGHT;
  const ctx = canvas.getContext("2d");
  const deadline = Date.now() + STRIP_LIMIT_MS;
  let video = openVideo(url);
  let abandoned = false;
  const going = () => !abandoned && Date.now() < deadline;

  /** A new element for the same URL, once it knows its metadata. */
  async function reopen(): Promise<void> {
    closeVideo(video);
    video = openVideo(url);
    await waitForEvent(video, "loadedmetadata", deadline, METADATA_LIMIT_MS);
  }

  /** The metadata, from a new element each time the wait ends without it. */
  async function metadata(): Promise<void> {
    try {
      await waitForEvent(video, "loadedmetadata", deadline, METADATA_LIMIT_MS);
      return;
    } catch (error) {
      if (error instanceof Failed) throw error;
    }
    for (;;) {
      if (!going()) throw new Stalled("no metadata");
      try {
        await reopen();
        return;
      } catch (error) {
        if (error instanceof Failed) throw error;
      }
    }
  }

  async function seekTo(time: number): Promise<void> {
    const seeked = waitForEvent(video, "seeked", deadline);
    video.currentTime = time;
    await seeked;
    // A first seek can end before any frame is decoded.
    if (video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) await waitForEvent(video, "loadeddata", deadline);
  }

  /**
   * Draws tile i until its frame shows, for at most `patienceMs` while the frame is awaited and
   * for two more draws once the web view says it presented it. A dark frame is kept once
   * presented (the clip is dark there), or on the last try.
   */
  async function drawWhenShown(
    ctx: CanvasRenderingContext2D,
    i: number,
    frame: FrameWatch,
    patienceMs: number,
    last: boolean,
  ): Promise<boolean> {
    const until = Date.now() + patienceMs;
    let drawsSinceShown = 0;
    for (;;) {
      drawTile(ctx, video, i);
      const state = tileState(ctx, i);
      if (state === "drawn") return true;
      if (frame.isShown() && ++drawsSinceShown > 2) return state === "dark";
      if (Date.now() >= until || !going()) return state === "dark" && last;
      await Promise.race([sleep(REDRAW_MS), frame.shown.then(() => sleep(REDRAW_MS))]);
    }
  }

  async function drawTileOnceShown(ctx: CanvasRenderingContext2D, i: number, time: number): Promise<void> {
    for (let attempt = 0; attempt < TILE_TRIES && going(); attempt++) {
      if (attempt > 0 && attempt % REOPEN_EVERY === 0) await reopen().catch(() => {});
      const at = Math.max(0, time - RETRY_STEP_S * attempt);
      const frame = watchFrame(video, at);
      try {
        try {
          await seekTo(at);
        } catch (error) {
          if (error instanceof Failed || !going()) return;
          await reopen().catch(() => {}); // stalled: a new element, the same tile
          continue;
        }
        if (abandoned) return;
        const patience = FRAME_PATIENCE_MS * Math.min(attempt + 1, REOPEN_EVERY);
        try {
          if (await drawWhenShown(ctx, i, frame, patience, attempt === TILE_TRIES - 1)) return;
        } catch {
          return; // a tile whose drawing fails stays empty
        }
      } finally {
        frame.stop();
      }
    }
    // still empty: this tile stays dark; the others are still drawn
  }

  async function run(): Promise<void> {
    await metadata();
    const duration = Number.isFinite(video.duration) ? video.duration : 0;
    for (const [i, time] of tileTimes(duration).entries()) {
      if (!going()) break;
      if (ctx) await drawTileOnceShown(ctx, i, time);
    }
    if (!abandoned) done(canvas.toDataURL("image/jpeg", STRIP_QUALITY));
  }

  run().catch(() => {});
  return () => {
    abandoned = true;
    closeVideo(video);
  };
}

function openVideo(url: string): HTMLVideoElement {
  const video = document.createElement("video");
  video.muted = true;
  video.preload = "auto";
  video.crossOrigin = "anonymous";
  video.src = url;
  return video;
}

function closeVideo(video: HTMLVideoElement): void {
  video.removeAttribute("src");
  video.load();
}
