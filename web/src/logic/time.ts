const pad2 = (n: number): string => String(n).padStart(2, "0");

/** MM:SS, or HH:MM:SS from one hour on; never rounds up, 00:00 for bad input. */
export function formatTime(seconds: number): string {
  const t = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const hours = Math.floor(t / 3600);
  const minutes = Math.floor((t % 3600) / 60);
  const secs = Math.floor(t % 60);
  const tail = `${pad2(minutes)}:${pad2(secs)}`;
  return hours >= 1 ? `${pad2(hours)}:${tail}` : tail;
}
