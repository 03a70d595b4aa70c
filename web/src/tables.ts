import type { IconName } from "./components/Icon";
import type { Crop, Mode, ToolId } from "./types";
import blurSample from "./assets/blur-sample.jpg";
import pixelateSample from "./assets/pixelate-sample.png";
import coverSample from "./assets/cover-sample.jpg";

export interface Treatment {
  id: Mode;
  title: string;
  sample: string;
}

export const TREATMENTS: Treatment[] = [
  { id: "blur", title: "Gaussian Blur", sample: blurSample },
  { id: "pixelate", title: "Pixelate", sample: pixelateSample },
  { id: "solid", title: "Redact", sample: coverSample },
];

export interface Tool {
  id: ToolId;
  label: string;
  icon: IconName;
  ready: boolean;
  tagline: string;
}

export const TOOLS: Tool[] = [
  { id: "blur", label: "Face blur", icon: "blur", ready: true, tagline: "Face & area blur" },
  { id: "objects", label: "Remove object", icon: "objects", ready: false, tagline: "Remove unwanted objects" },
  { id: "background", label: "Background", icon: "background", ready: false, tagline: "Replace or blur backdrop" },
  { id: "face", label: "Face swap", icon: "faceSwap", ready: false, tagline: "Swap or anonymize faces" },
  { id: "plate", label: "License plate", icon: "plate", ready: false, tagline: "Auto-redact plates" },
  { id: "edit", label: "Crop, trim & audio", icon: "grid", ready: true, tagline: "Adjust framing, length & sound" },
];

export const toolById = (id: ToolId): Tool => TOOLS.find((t) => t.id === id) ?? TOOLS[0];

export const CROPS: { value: Crop; label: string }[] = [
  { value: "original", label: "Original framing" },
  { value: "1:1", label: "Square · 1:1" },
  { value: "16:9", label: "Landscape · 16:9" },
  { value: "9:16", label: "Portrait · 9:16" },
  { value: "4:3", label: "Classic · 4:3" },
];

export const SPEEDS: { value: number; label: string }[] = [
  { value: 0.5, label: "0.5×" },
  { value: 1, label: "1×" },
  { value: 1.5, label: "1.5×" },
  { value: 2, label: "2×" },
];
