import type { Rect } from "../types";

export const STRIP_WIDTH = 512;
export const STRIP_HEIGHT = 108;
export const TILES = 8;
export const TILE_WIDTH = STRIP_WIDTH / TILES;
export const STRIP_QUALITY = 0.72;

/** The eight seek times: tile centres, kept 0.05 s before the end. */
export function tileTimes(duration: number): number[] {
  const d = Number.isFinite(duration) && duration > 0 ? duration : 0;
  return Array.from({ length: TILES }, (_, i) =>
    d > 0 ? Math.max(0, Math.min(d - 0.05, (d * (i + 0.5)) / TILES)) : 0,
  );
}

/** Where a frame of w × h goes: scaled to cover tile i, centred on it (the caller clips). */
export function tilePlacement(i: number, w: number, h: number): Rect {
  const scale = Math.max(TILE_WIDTH / w, STRIP_HEIGHT / h);
  const width = w * scale;
  const height = h * scale;
  return {
    left: i * TILE_WIDTH + (TILE_WIDTH - width) / 2,
    top: (STRIP_HEIGHT - height) / 2,
    width,
    height,
  };
}
