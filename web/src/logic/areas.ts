import type { Rect, Region } from "../types";

export const MAX_AREAS = 12;

/** clamp(v, lo, hi): the upper bound wins when the two cross. */
export const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));

/** An area in overlay units (pixels of the cropped frame). */
export interface Square {
  left: number;
  top: number;
  side: number;
}

export interface Point {
  x: number;
  y: number;
}

const shorter = (crop: Rect): number => Math.min(crop.width, crop.height);

export function toSquare(area: Region, crop: Rect): Square {
  return { left: area.x * crop.width, top: area.y * crop.height, side: area.size * shorter(crop) };
}

export function fromSquare(area: Region, sq: Square, crop: Rect): Region {
  return { shape: area.shape, x: sq.left / crop.width, y: sq.top / crop.height, size: sq.side / shorter(crop) };
}

/** A centred circle whose side is 0.3 of the shorter crop side. */
export function newArea(crop: Rect): Region {
  const side = 0.3 * shorter(crop);
  return {
    shape: "circle",
    x: (crop.width - side) / (2 * crop.width),
    y: (crop.height - side) / (2 * crop.height),
    size: 0.3,
  };
}

/** Takes out the area at `index` and says which area is active afterwards. */
export function removeArea(areas: Region[], active: number, index: number): { areas: Region[]; active: number } {
  const rest = areas.filter((_, i) => i !== index);
  if (index < active) return { areas: rest, active: active - 1 };
  if (index === active) return { areas: rest, active: Math.max(0, active - 1) };
  return { areas: rest, active };
}

export function moveSquare(start: Square, d: Point, crop: Rect): Square {
  return {
    left: clamp(start.left + d.x, 0, crop.width - start.side),
    top: clamp(start.top + d.y, 0, crop.height - start.side),
    side: start.side,
  };
}

/** Resizes with the top-left corner fixed, between 1% of the shorter side and the frame's edges. */
export function resizeSquare(start: Square, pointer: Point, crop: Rect): Square {
  const side = clamp(
    Math.max(pointer.x - start.left, pointer.y - start.top),
    0.01 * shorter(crop),
    Math.min(crop.width - start.left, crop.height - start.top),
  );
  return { left: start.left, top: start.top, side };
}

/**
 * A square with one corner at the press point, lying towards the pointer and
 * inside the frame; null when it would be under 1% of the shorter side.
 */
export function drawSquare(from: Point, d: Point, crop: Rect): Square | null {
  const roomX = d.x < 0 ? from.x : crop.width - from.x;
  const roomY = d.y < 0 ? from.y : crop.height - from.y;
  const p = shorter(crop);
  const side = Math.min(Math.max(Math.abs(d.x), Math.abs(d.y)), Math.min(roomX, roomY), p);
  if (side < 0.01 * p) return null;
  return { left: d.x < 0 ? from.x - side : from.x, top: d.y < 0 ? from.y - side : from.y, side };
}

export const NUDGE_KEYS: Record<string, Point> = {
  ArrowLeft: { x: -1, y: 0 },
  ArrowRight: { x: 1, y: 0 },
  ArrowUp: { x: 0, y: -1 },
  ArrowDown: { x: 0, y: 1 },
};

/** The arrow-key move: 1 unit, or 10 with Shift, kept inside the frame. */
export function nudgeSquare(sq: Square, key: string, shift: boolean, crop: Rect): Square | null {
  const dir = NUDGE_KEYS[key];
  if (!dir) return null;
  const step = shift ? 10 : 1;
  return {
    left: clamp(sq.left + dir.x * step, 0, crop.width - sq.side),
    top: clamp(sq.top + dir.y * step, 0, crop.height - sq.side),
    side: sq.side,
  };
}
