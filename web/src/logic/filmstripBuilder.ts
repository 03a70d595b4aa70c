import { STRIP_HEIGHT, STRIP_QUALITY, STRIP_WIDTH, TILE_WIDTH, tilePlacement, tileTimes } from "./filmstrip";

const SEEK_LIMIT_MS = 5000;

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
  const video = document.createElement("video");
  video.muted = true;
  video.preload = "auto";
  video.crossOrigin = "anonymous";
  let abandoned = false;

  async function run(): Promise<void> {
    await once(video, "loadedmetadata");
    const duration = Number.isFinite(video.duration) ? video.duration : 0;
    for (const [i, time] of tileTimes(duration).entries()) {
      if (abandoned) return;
      try {
        const seeked = once(video, "seeked", SEEK_LIMIT_MS);
        video.currentTime = time;
        await seeked;
        // A first seek can end before any frame is decoded; drawing then gives black.
        if (video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) await once(video, "loadeddata", SEEK_LIMIT_MS);
        if (ctx && !abandoned) drawTile(ctx, video, i);
      } catch {
        // this tile stays empty; the others are still drawn
      }
    }
    if (!abandoned) done(canvas.toDataURL("image/jpeg", STRIP_QUALITY));
  }

  video.src = url;
  run().catch(() => {});
  return () => {
    abandoned = true;
    video.removeAttribute("src");
    video.load();
  };
}
