import type { ActionName, Crop, Edits, Mode, Region, SelectedFile, Status } from "../types";

export interface EditState {
  trimStart: number;
  trimEnd: number | null;
  crop: Crop;
  keepAudio: boolean;
  detectFaces: boolean;
  areas: Region[];
  removeSilences: boolean;
}

/** The run_task edits, keys in the native side's order. */
export function buildEdits(s: EditState): Edits {
  return {
    start: s.trimStart,
    end: s.trimEnd,
    crop: s.crop,
    mute: !s.keepAudio,
    detect_faces: s.detectFaces,
    regions: s.areas.map(({ shape, x, y, size }) => ({ shape, x, y, size })),
    remove_silence: s.removeSilences,
  };
}

/** Compact JSON of the treatment and edits: any change gives another key. */
export function settingsKey(mode: Mode, edits: Edits): string {
  return JSON.stringify({ mode, edits });
}

export function isResultCurrent(status: Status, resultKey: string | null, key: string): boolean {
  return status.hasResult && resultKey !== null && resultKey === key;
}

export interface ApplyLabelInput {
  action: ActionName;
  running: boolean;
  signedIn: boolean;
  file: SelectedFile | null;
  resultCurrent: boolean;
  resultKey: string | null;
  detectFaces: boolean;
  areaCount: number;
}

/** The apply button's label: the first rule that applies. */
export function applyLabel(a: ApplyLabelInput): string {
  if (a.action === "process") return a.running ? "Applying blur…" : "Getting ready…";
  if (!a.signedIn && a.file) return "Sign in to blur faces";
  if (a.resultCurrent) return "Apply again";
  if (a.resultKey !== null) return "Update blur";
  if (a.detectFaces || a.areaCount > 0) return a.file?.kind === "image" ? "Blur photo" : "Blur video";
  return "Apply edits";
}
