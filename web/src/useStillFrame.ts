import { useEffect, useRef, useState } from "react";
import type { Size } from "./types";

// A draw that gave nothing, or came before the frame at the playhead was presented, is tried
// again after these waits (the last one repeats for as long as the video stays paused there).
const RETRY_MS = [50, 100, 200, 400, 800, 1000];
// After a good draw the frame can still be replaced a little later; it is drawn again then.
const LATE_FRAME_MS = [250, 1000, 2500];
// A frame callback that does not come (the frame may have been presented before it was asked
// for) is waited for this long after the position was asked for or reached.
const PRESENT_LIMIT_MS = 1500;

/**
 * Whether `canvas` holds anything: a draw of a video whose frame this web view cannot give
 * leaves it fully transparent, while every real frame is opaque (a black one included).
 */
export function hasPicture(canvas: HTMLCanvasElement): boolean {
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  if (!ctx) return false;
  let data: Uint8ClampedArray;
  try {
    data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  } catch {
    return true; // unreadable: keep what was drawn
  }
  for (let p = 3; p < data.length; p += 4) if (data[p] !== 0) return true;
  return false;
}

/**
 * The paused picture of the stage's video, drawn into a canvas over the element. Gives whether
 * the element itself is shown.
 *
 * This web view can paint the first frames of a clip stored with a quarter turn unturned,
 * the stored rows stretched across the upright box it reports, and leave them there while
 * paused; what it draws into a canvas is always turned upright. But a draw can also come out
 * empty, or give the frame from before a seek. So a frame is drawn into a scratch canvas first
 * and shown only when it holds a picture drawn after the web view presented the frame at the
 * playhead; until then the element itself is shown, and the draw is tried again. A pause seeks
 * to where it stopped, since a busy web view may have presented an earlier frame last.
 * `box` is the element's size in CSS pixels; `source` names what the element loads, so that a
 * new source starts from an empty canvas.
 */
export function useStillFrame(
  video: HTMLVideoElement | null,
  canvas: HTMLCanvasElement | null,
  source: string | undefined,
  box: Size,
): boolean {
  const shownSource = useRef<string | undefined>(undefined);
  // Whether the canvas holds the frame at the element's position, at any size.
  const settled = useRef(false);
  const [elementShown, setElementShown] = useState(false);
  const width = Math.round(box.width);
  const height = Math.round(box.height);

  useEffect(() => {
    if (!video || !canvas) return;
    const timers = new Set<number>();
    const scale = window.devicePixelRatio || 1;
    const scratch = document.createElement("canvas");
    const canWatch = typeof video.requestVideoFrameCallback === "function";

    const clear = () => canvas.getContext("2d")?.clearRect(0, 0, canvas.width, canvas.height);
    if (shownSource.current !== source) {
      clear();
      settled.current = false;
      setElementShown(false);
    }
    shownSource.current = source;

    const later = (fn: () => void, ms: number) => {
      const timer = window.setTimeout(() => {
        timers.delete(timer);
        fn();
      }, ms);
      timers.add(timer);
    };
    let retry = 0;
    const cancelAll = () => {
      for (const timer of timers) window.clearTimeout(timer);
      timers.clear();
      window.clearTimeout(retry);
    };

    /** Draws the element's frame into the scratch canvas; true when it holds a picture. */
    const drawScratch = (): boolean => {
      if (video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA || !video.videoWidth || !video.videoHeight) return false;
      scratch.width = Math.max(1, Math.round(width * scale));
      scratch.height = Math.max(1, Math.round(height * scale));
      const ctx = scratch.getContext("2d", { willReadFrequently: true });
      if (!ctx) return false;
      try {
        ctx.drawImage(video, 0, 0, scratch.width, scratch.height);
      } catch {
        return false;
      }
      return hasPicture(scratch);
    };
    const show = () => {
      if (canvas.width !== scratch.width || canvas.height !== scratch.height) {
        canvas.width = scratch.width;
        canvas.height = scratch.height;
      } else clear();
      canvas.getContext("2d")?.drawImage(scratch, 0, 0);
    };

    // One position at a time: a seek, a pause or a new size starts a new one and drops the
    // tries of the one before.
    let position = 0;
    let tries = 0;
    let presented = settled.current || !canWatch;
    let frameHad = video.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA;

    const drawLate = (mine: number) => {
      if (mine !== position || !video.paused || video.seeking) return;
      if (drawScratch()) show();
    };
    const attempt = (mine: number) => {
      if (mine !== position || !video.paused) return;
      window.clearTimeout(retry);
      if (!video.seeking && presented) {
        if (drawScratch()) {
          show();
          settled.current = true;
          setElementShown(false);
          for (const ms of LATE_FRAME_MS) later(() => drawLate(mine), ms);
          return;
        }
        // The element holds the frame that the draw could not give: it is shown meanwhile.
        if (frameHad) setElementShown(true);
      }
      retry = window.setTimeout(() => attempt(mine), RETRY_MS[Math.min(tries++, RETRY_MS.length - 1)]);
    };
    const takeAsPresented = (mine: number) => {
      if (mine !== position) return;
      presented = true;
      attempt(mine);
    };
    /** The picture is wanted again; `moved` when the element's position changed. */
    const refresh = (moved: boolean) => {
      cancelAll();
      const mine = ++position;
      tries = 0;
      if (moved) {
        settled.current = false;
        presented = !canWatch;
        if (canWatch) {
          video.requestVideoFrameCallback(() => takeAsPresented(mine));
          later(() => takeAsPresented(mine), PRESENT_LIMIT_MS);
        }
      }
      if (video.paused) attempt(mine);
    };
    const onSeeked = () => {
      tries = 0;
      if (canWatch && !presented) later(() => takeAsPresented(position), PRESENT_LIMIT_MS);
      attempt(position);
    };

    // Shown again once it presents frames of its own (or its clock moves, where it cannot say).
    let playStart = -1;
    const goLive = () => {
      if (!video.paused) setElementShown(true);
    };
    const onPlaying = () => {
      cancelAll();
      position++;
      playStart = video.currentTime;
      if (canWatch) video.requestVideoFrameCallback(goLive);
    };
    const onTime = () => {
      if (playStart >= 0 && video.currentTime !== playStart) goLive();
    };
    const onPause = () => {
      playStart = -1;
      // The last frame presented while playing may lie behind the playhead: seek to the playhead.
      if (!video.ended && video.readyState >= HTMLMediaElement.HAVE_METADATA) video.currentTime = video.currentTime;
      refresh(true);
    };
    const onEnded = () => {
      playStart = -1;
      refresh(true);
    };
    const onData = () => {
      frameHad = true;
      refresh(true);
    };
    const onEmptied = () => {
      playStart = -1;
      frameHad = false;
      cancelAll();
      position++;
      clear();
      settled.current = false;
      setElementShown(false);
    };

    const events: [string, () => void][] = [
      ["loadeddata", onData],
      ["seeking", () => refresh(true)],
      ["seeked", onSeeked],
      ["resize", () => refresh(false)],
      ["playing", onPlaying],
      ["timeupdate", onTime],
      ["pause", onPause],
      ["ended", onEnded],
      ["emptied", onEmptied],
    ];
    for (const [name, fn] of events) video.addEventListener(name, fn);
    if (video.paused) refresh(!settled.current);
    else onPlaying();
    return () => {
      position++;
      for (const [name, fn] of events) video.removeEventListener(name, fn);
      cancelAll();
    };
  }, [video, canvas, source, width, height]);

  return elementShown;
}
