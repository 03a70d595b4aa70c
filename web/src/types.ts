// Shapes of the native side's replies and of the edit options sent back to it.

export type Mode = "blur" | "pixelate" | "solid";
export type Crop = "original" | "1:1" | "16:9" | "9:16" | "4:3";
export type Shape = "circle" | "square";
export type View = "original" | "result";
export type ToolId = "blur" | "objects" | "background" | "face" | "plate" | "edit";
export type ActionName = "" | "import" | "process" | "account" | "export" | "update-check" | "update";

/** One manual area: top-left corner and side as fractions of the cropped frame. */
export interface Region {
  shape: Shape;
  x: number;
  y: number;
  size: number;
}

export interface Status {
  signedIn: boolean;
  running: boolean;
  progress: number;
  phase: string;
  hasResult: boolean;
  workerReady: boolean;
  resultPreview: string | null;
}

export interface SelectedFile {
  name: string;
  kind: "image" | "video";
  preview: string;
  /** A video's stored size, upright: the pixels the worker crops, when its header was read. */
  width?: number;
  height?: number;
}

export interface UpdateInfo {
  version: string;
  notes: string;
}

export interface Account {
  name: string;
}

/** The edit options of run_task, keys in the order the native side expects. */
export interface Edits {
  start: number;
  end: number | null;
  crop: Crop;
  mute: boolean;
  detect_faces: boolean;
  regions: Region[];
  remove_silence: boolean;
}

/** A rectangle in pixels: left, top, width, height. */
export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}
