import { STRIP_HEIGHT, STRIP_QUALITY, STRIP_WIDTH, TILE_WIDTH, tilePlacement, tileTimes } from "./filmstrip";

const SEEK_LIMIT_MS = 2500;
// Not every seek of an element outside the document reports its frame; then it is drawn anyway.
const FRAME_LIMIT_MS = 400;
// A tile drawn before its frame was painted comes out black, and a seek can stall for good
// while the preview element reads the same file; either way the tile is tried again this
// often, each time a frame earlier so that it is decoded afresh, after a stall from a new element.
const TILE_RETRIES = 8;
const RETRY_STEP_S = 0.04;
// How far the presented frame may lie from the time asked for (a frame or two).
const FRAME_TOLERANCE_S = 0.2;

function once(target: HTMLMediaElement, ok: string, limitMs = 0): Promise<void> {
  return new Promise((resolve, reject) => {
    let timer = 0;
    const done = (fn: () => void) => () => {
      target.removeEventListener(ok, onOk);
      target.removeEventListener("error", onError);
      window.clearTimeout(timer);
      fn();
    };
    const onOk = done(resolve);
    const onError = done(() => reject(new Error("media error")));
    target.addEventListener(ok, onOk);
    target.addEventListener("error", onError);
    if (limitMs > 0) timer = window.setTimeout(done(() => reject(new Error("seek timed out"))), limitMs);
  });
}

/**
 * Resolves once the web view has presented a frame near `time` (requested before the
 * seek, so the frame cannot slip by), or after a short limit where it never says so.
 */
function framePresented(video: HTMLVideoElement, time: number): Promise<void> {
  return new Promise((resolve) => {
    if (typeof video.requestVideoFrameCallback !== "function") {
      resolve();
      return;
    }
    let handle = 0;
    const timer = window.setTimeout(() => {
      video.cancelVideoFrameCallback(handle);
      resolve();
    }, FRAME_LIMIT_MS);
    const onFrame: VideoFrameRequestCallback = (_now, meta) => {
      if (Math.abs(meta.mediaTime - time) <= FRAME_TOLERANCE_S) {
        window.clearTimeout(timer);
        resolve();
      } else handle = video.requestVideoFrameCallback(onFrame);
    };
    handle = video.requestVideoFrameCallback(onFrame);
  });
}

/** True when tile i holds nothing but black or transparent pixels. */
export function tileIsEmpty(ctx: CanvasRenderingContext2D, i: number): boolean {
  let data: Uint8ClampedArray;
  try {
    data = ctx.getImageData(i * TILE_WIDTH, 0, TILE_WIDTH, STRIP_HEIGHT).data;
  } catch {
    return false; // unreadable: keep what was drawn
  }
  for (let p = 0; p < data.length; p += 4) {
    if (data[p + 3] > 0 && Math.max(data[p], data[p + 1], data[p + 2]) > 12) return false;
  }
  return true;
}

async function seekTo(video: HTMLVideoElement, time: number): Promise<void> {
  const seeked = once(video, "seeked", SEEK_LIMIT_MS);
  const presented = framePresented(video, time);
  video.currentTime = time;
  await seeked;
  // A first seek can end before any frame is decoded; drawing then gives black.
  if (video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) await once(video, "loadeddata", SEEK_LIMIT_MS);
  await presented;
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
  let video = openVideo(url);
  let abandoned = false;

  async function reopen(): Promise<void> {
    closeVideo(video);
    video = openVideo(url);
    await once(video, "loadeddata", SEEK_LIMIT_MS);
  }

  async function drawTileOnceShown(ctx: CanvasRenderingContext2D, i: number, time: number): Promise<void> {
    let stalled = false;
    for (let attempt = 0; attempt <= TILE_RETRIES && !abandoned && !video.error; attempt++) {
      try {
        if (stalled) await reopen();
        stalled = false;
        await seekTo(video, Math.max(0, time - RETRY_STEP_S * attempt));
      } catch {
        stalled = true;
        continue;
      }
      if (abandoned) return;
      try {
        drawTile(ctx, video, i);
      } catch {
        return; // a tile whose drawing fails stays empty
      }
      if (!tileIsEmpty(ctx, i)) return;
    }
    // still empty: this tile stays dark; the others are still drawn
  }

  async function run(): Promise<void> {
    await once(video, "loadedmetadata");
    const duration = Number.isFinite(video.duration) ? video.duration : 0;
    for (const [i, time] of tileTimes(duration).entries()) {
      if (abandoned) return;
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
