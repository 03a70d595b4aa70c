import type { Crop, Rect, Size, View } from "../types";

const PRESETS: Record<Exclude<Crop, "original">, [number, number]> = {
  "1:1": [1, 1],
  "16:9": [16, 9],
  "9:16": [9, 16],
  "4:3": [4, 3],
};

/** The region the worker keeps: the largest centred a:b box with even sides. */
export function cropBox(media: Size, crop: Crop): Rect {
  const { width: w, height: h } = media;
  if (crop === "original") return { left: 0, top: 0, width: w, height: h };
  const [a, b] = PRESETS[crop];
  let width = w;
  let height = h;
  if (w * b > h * a) width = Math.floor((h * a) / b);
  else height = Math.floor((w * b) / a);
  width -= width % 2;
  height -= height % 2;
  return { left: Math.floor((w - width) / 2), top: Math.floor((h - height) / 2), width, height };
}

export interface Fit {
  frame: Rect;
  media: Rect;
}

/**
 * Places the media frame (the crop region, scaled to fit and centred in the
 * stage) and the media element inside it, in CSS pixels. `media` and `crop` are in
 * stored pixels, the ones the worker cuts; `shown` is the size the web view draws the
 * media at, wider or narrower than `media` when its pixels are not square.
 */
export function previewFit(stage: Size, media: Size | null, crop: Rect | null, view: View, shown: Size | null = media): Fit {
  if (!media || !crop || crop.width <= 0 || crop.height <= 0) {
    const whole = { left: 0, top: 0, width: stage.width, height: stage.height };
    return { frame: whole, media: { ...whole } };
  }
  const sx = shown && shown.width > 0 ? shown.width / media.width : 1;
  const sy = shown && shown.height > 0 ? shown.height / media.height : 1;
  const s = Math.min(stage.width / (crop.width * sx), stage.height / (crop.height * sy));
  const fw = crop.width * sx * s;
  const fh = crop.height * sy * s;
  const frame = { left: (stage.width - fw) / 2, top: (stage.height - fh) / 2, width: fw, height: fh };
  const element =
    view === "original"
      ? { left: -crop.left * sx * s, top: -crop.top * sy * s, width: media.width * sx * s, height: media.height * sy * s }
      : { left: 0, top: 0, width: fw, height: fh };
  return { frame, media: element };
}

/**
 * The stored size of a video, the one the worker works in, from the size the web view
 * reports (`natural`, already stretched by the sample aspect ratio and turned upright)
 * and the size of a frame taken from the element, which this web view gives at the
 * stored width and the shown aspect, before any turn. Without a frame, or when the two
 * disagree, the reported size stands.
 */
export function storedVideoSize(natural: Size, frame: Size | null): Size {
  if (!frame || frame.width <= 0 || frame.height <= 0 || natural.width <= 0 || natural.height <= 0) return natural;
  const close = (a: number, b: number) => Math.abs(a - b) <= 0.01 * b;
  const shownAspect = natural.width / natural.height;
  const frameAspect = frame.width / frame.height;
  // The stretch is across the rows, so the stored height is the one shown.
  if (close(frameAspect, shownAspect)) return { width: frame.width, height: natural.height };
  // A quarter turn: the frame's rows are the shown columns.
  if (close(frameAspect, 1 / shownAspect)) return { width: natural.width, height: frame.width };
  return natural;
}
