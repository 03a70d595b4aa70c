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
 * stage) and the media element inside it, in CSS pixels.
 */
export function previewFit(stage: Size, media: Size | null, crop: Rect | null, view: View): Fit {
  if (!media || !crop || crop.width <= 0 || crop.height <= 0) {
    const whole = { left: 0, top: 0, width: stage.width, height: stage.height };
    return { frame: whole, media: { ...whole } };
  }
  const s = Math.min(stage.width / crop.width, stage.height / crop.height);
  const fw = crop.width * s;
  const fh = crop.height * s;
  const frame = { left: (stage.width - fw) / 2, top: (stage.height - fh) / 2, width: fw, height: fh };
  const element =
    view === "original"
      ? { left: -crop.left * s, top: -crop.top * s, width: media.width * s, height: media.height * s }
      : { left: 0, top: 0, width: fw, height: fh };
  return { frame, media: element };
}
