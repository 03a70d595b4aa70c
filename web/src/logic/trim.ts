// Trim start and end stay at least 0.04 s apart and inside the clip.
export const TRIM_GAP = 0.04;

// Sums like 0.98 + 0.04 carry binary noise that would show in the fields.
const tidy = (v: number): number => Math.round(v * 1e6) / 1e6;

export function startMax(end: number | null, duration: number): number {
  return tidy(Math.max(0, (end ?? duration) - TRIM_GAP));
}

export function endMin(start: number): number {
  return tidy(start + TRIM_GAP);
}

/** A new trim start, or null when the value is not a finite number. */
export function clampStart(s: number, end: number | null, duration: number): number | null {
  if (!Number.isFinite(s)) return null;
  return tidy(Math.max(0, Math.min(s, startMax(end, duration))));
}

/** A new trim end, or null when the value is not a finite number. */
export function clampEnd(e: number, start: number, duration: number): number | null {
  if (!Number.isFinite(e)) return null;
  return tidy(Math.min(duration, Math.max(endMin(start), e)));
}

/** What the end field shows: the trim end, or the clip's duration to two decimals. */
export function endFieldValue(end: number | null, duration: number): number {
  return end ?? Math.round(duration * 100) / 100;
}
