import { useEffect, useRef, useState } from "react";
import type { Size } from "./types";

// After a seek the frame can reach the element a little after "seeked"; it is drawn again then.
const LATE_FRAME_MS = [250, 1000];

/**
 * The paused picture of the stage's video, drawn into a canvas over the element. Gives whether
 * the element itself is shown.
 *
 * This web view can paint the first frames of a clip stored with a quarter turn unturned,
 * the stored rows stretched across the upright box it reports, and leave them there while
 * paused; what it draws into a canvas is always turned upright. So the element itself is shown
 * only while it plays and presents frames (`live`); otherwise the canvas shows its frame, or
 * nothing before there is one. `box` is the element's size in CSS pixels; `source` names what
 * the element loads, so that a new source starts from an empty canvas.
 */
export function useStillFrame(
  video: HTMLVideoElement | null,
  canvas: HTMLCanvasElement | null,
  source: string | undefined,
  box: Size,
): boolean {
  const shownSource = useRef<string | undefined>(undefined);
  const [live, setLive] = useState(false);
  const width = Math.round(box.width);
  const height = Math.round(box.height);

  useEffect(() => {
    if (!video || !canvas) return;
    const timers = new Set<number>();
    const scale = window.devicePixelRatio || 1;

    const clear = () => canvas.getContext("2d")?.clearRect(0, 0, canvas.width, canvas.height);
    if (shownSource.current !== source) {
      clear();
      setLive(false);
    }
    shownSource.current = source;
    const draw = () => {
      if (video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA || !video.videoWidth || !video.videoHeight) return;
      const w = Math.max(1, Math.round(width * scale));
      const h = Math.max(1, Math.round(height * scale));
      if (canvas.width !== w || canvas.height !== h) {
        canvas.width = w;
        canvas.height = h;
      }
      try {
        canvas.getContext("2d")?.drawImage(video, 0, 0, w, h);
      } catch {
        // nothing to draw yet: the canvas keeps what it had
      }
    };
    const later = (fn: () => void, ms: number) => {
      const timer = window.setTimeout(() => {
        timers.delete(timer);
        fn();
      }, ms);
      timers.add(timer);
    };
    const onFrame = (fn: () => void) => {
      if (typeof video.requestVideoFrameCallback === "function") video.requestVideoFrameCallback(() => fn());
    };
    const redraw = () => {
      draw();
      onFrame(draw);
      for (const ms of LATE_FRAME_MS) later(draw, ms);
    };

    // Shown again once it presents frames of its own (or its clock moves, where it cannot say).
    let playStart = -1;
    const goLive = () => {
      if (!video.paused) setLive(true);
    };
    const onPlaying = () => {
      playStart = video.currentTime;
      onFrame(goLive);
    };
    const onTime = () => {
      if (playStart >= 0 && video.currentTime !== playStart) goLive();
    };
    const onStill = () => {
      playStart = -1;
      draw();
      setLive(false);
    };
    const onEmptied = () => {
      playStart = -1;
      clear();
      setLive(false);
    };

    const events: [string, () => void][] = [
      ["loadeddata", redraw],
      ["seeked", redraw],
      ["resize", redraw],
      ["playing", onPlaying],
      ["timeupdate", onTime],
      ["pause", onStill],
      ["ended", onStill],
      ["emptied", onEmptied],
    ];
    for (const [name, fn] of events) video.addEventListener(name, fn);
    if (video.paused) redraw();
    else onPlaying();
    return () => {
      for (const [name, fn] of events) video.removeEventListener(name, fn);
      for (const timer of timers) window.clearTimeout(timer);
    };
  }, [video, canvas, source, width, height]);

  return live;
}
