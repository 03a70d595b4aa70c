import { describe, expect, it } from "vitest";
import { formatTime } from "./time";
import { cropBox, previewFit, storedVideoSize } from "./crop";
import { drawSquare, moveSquare, newArea, nudgeSquare, removeArea, resizeSquare } from "./areas";
import { clampEnd, clampStart, endFieldValue, startMax } from "./trim";
import { tilePlacement, tileTimes } from "./filmstrip";
import { applyLabel, buildEdits, isResultCurrent, settingsKey, type ApplyLabelInput, type EditState } from "./edits";
import type { Crop, Rect, Region, Status } from "../types";

describe("formatTime", () => {
  it.each([
    [0, "00:00"],
    [59.9, "00:59"],
    [61, "01:01"],
    [3599.99, "59:59"],
    [3600, "01:00:00"],
    [3661.5, "01:01:01"],
    [359999, "99:59:59"],
    [360000, "100:00:00"],
    [-5, "00:00"],
    [Number.NaN, "00:00"],
    [Number.POSITIVE_INFINITY, "00:00"],
  ])("%s s reads %s", (t, text) => {
    expect(formatTime(t)).toBe(text);
  });
});

describe("cropBox", () => {
  it.each<[number, number, Crop, Rect]>([
    [1920, 1080, "original", { left: 0, top: 0, width: 1920, height: 1080 }],
    [1920, 1080, "9:16", { left: 657, top: 0, width: 606, height: 1080 }],
    [1920, 1080, "1:1", { left: 420, top: 0, width: 1080, height: 1080 }],
    [1920, 1080, "4:3", { left: 240, top: 0, width: 1440, height: 1080 }],
    [1920, 1080, "16:9", { left: 0, top: 0, width: 1920, height: 1080 }],
    [1080, 1920, "16:9", { left: 0, top: 657, width: 1080, height: 606 }],
    [1001, 999, "original", { left: 0, top: 0, width: 1001, height: 999 }],
    [1001, 999, "1:1", { left: 1, top: 0, width: 998, height: 998 }],
    [3, 3, "16:9", { left: 0, top: 1, width: 2, height: 0 }],
  ])("%s × %s with %s", (w, h, crop, box) => {
    expect(cropBox({ width: w, height: h }, crop)).toEqual(box);
  });
});

describe("previewFit", () => {
  const stage = { width: 800, height: 600 };
  const media = { width: 1920, height: 1080 };

  it("fills the stage before the media size is known", () => {
    const fit = previewFit(stage, null, null, "original");
    expect(fit.frame).toEqual({ left: 0, top: 0, width: 800, height: 600 });
    expect(fit.media).toEqual(fit.frame);
  });

  it("shows exactly the crop region in the original view", () => {
    const crop = cropBox(media, "1:1");
    const fit = previewFit(stage, media, crop, "original");
    const s = 600 / 1080;
    expect(fit.frame).toEqual({ left: 100, top: 0, width: 600, height: 600 });
    expect(fit.media.left).toBeCloseTo(-420 * s);
    expect(fit.media.width).toBeCloseTo(1920 * s);
    expect(fit.media.height).toBeCloseTo(600);
  });

  it("stretches the stored crop to the shown aspect when pixels are not square", () => {
    // 1440 × 1080 stored, shown at 1920 × 1080 (sample aspect 4:3): 1:1 keeps 1080 stored columns.
    const stored = { width: 1440, height: 1080 };
    const crop = cropBox(stored, "1:1");
    expect(crop).toEqual({ left: 180, top: 0, width: 1080, height: 1080 });
    const fit = previewFit(stage, stored, crop, "original", { width: 1920, height: 1080 });
    const s = 600 / 1080;
    expect(fit.frame.width).toBeCloseTo(1440 * s);
    expect(fit.frame.height).toBeCloseTo(600);
    expect(fit.media.left).toBeCloseTo(-240 * s);
    expect(fit.media.width).toBeCloseTo(1920 * s);
    // The frame shows stored columns 180 to 1260 of 1440.
    expect((-fit.media.left / fit.media.width) * 1440).toBeCloseTo(180);
    expect(((fit.frame.width - fit.media.left) / fit.media.width) * 1440).toBeCloseTo(1260);
  });

  it("fills the frame with the already cropped result", () => {
    const crop = cropBox(media, "9:16");
    const fit = previewFit(stage, media, crop, "result");
    expect(fit.media).toEqual({ left: 0, top: 0, width: fit.frame.width, height: fit.frame.height });
    expect(fit.frame.height).toBe(600);
  });
});

describe("storedVideoSize", () => {
  // natural: what the web view reports; frame: the size of a frame taken from the element.
  it.each([
    { what: "square pixels", natural: [1280, 720], frame: [1280, 720], stored: [1280, 720] },
    { what: "sample aspect 4:3", natural: [1920, 1080], frame: [1440, 810], stored: [1440, 1080] },
    { what: "sample aspect 3:4", natural: [1080, 1080], frame: [1440, 1440], stored: [1440, 1080] },
    { what: "a quarter turn", natural: [720, 1280], frame: [1280, 720], stored: [720, 1280] },
    { what: "a quarter turn, aspect 4:3", natural: [1080, 1920], frame: [1440, 810], stored: [1080, 1440] },
    { what: "no frame", natural: [1920, 1080], frame: null, stored: [1920, 1080] },
    { what: "a frame of another shape", natural: [1920, 1080], frame: [1000, 1000], stored: [1920, 1080] },
  ])("$what", ({ natural, frame, stored }) => {
    const size = (wh: number[] | null) => (wh ? { width: wh[0], height: wh[1] } : null);
    expect(storedVideoSize(size(natural)!, size(frame))).toEqual(size(stored));
  });
});

describe("areas", () => {
  const crop: Rect = { left: 0, top: 0, width: 1920, height: 1080 };

  it("places a new area as a centred circle of 0.3", () => {
    const a = newArea(crop);
    expect(a.shape).toBe("circle");
    expect(a.x).toBeCloseTo(0.415625, 12);
    expect(a.y).toBeCloseTo(0.35, 12);
    expect(a.size).toBe(0.3);
  });

  it.each([
    ["active first of three removed", 3, 0, 0, 0],
    ["later area removed", 3, 1, 2, 1],
    ["earlier area removed", 3, 2, 0, 1],
    ["active last removed", 3, 2, 2, 1],
    ["only area removed", 1, 0, 0, 0],
  ])("removal: %s", (_name, count, active, index, expected) => {
    const areas: Region[] = Array.from({ length: count }, (_, i) => ({ shape: "circle", x: i / 10, y: 0, size: 0.1 }));
    const out = removeArea(areas, active, index);
    expect(out.areas).toHaveLength(count - 1);
    expect(out.areas.some((a) => a.x === index / 10)).toBe(false);
    expect(out.active).toBe(expected);
  });

  it.each([
    ["inside", { x: 10, y: 20 }, { left: 110, top: 120, side: 100 }],
    ["past the right and bottom edges", { x: 5000, y: 5000 }, { left: 1820, top: 980, side: 100 }],
    ["past the left and top edges", { x: -500, y: -500 }, { left: 0, top: 0, side: 100 }],
  ])("move %s", (_name, d, expected) => {
    expect(moveSquare({ left: 100, top: 100, side: 100 }, d, crop)).toEqual(expected);
  });

  it.each([
    ["larger of the two travels", { x: 400, y: 250 }, 300],
    ["at least 1% of the shorter side", { x: 100, y: 100 }, 10.8],
    ["no further than the bottom edge", { x: 5000, y: 5000 }, 980],
  ])("resize keeps the corner: %s", (_name, pointer, side) => {
    const out = resizeSquare({ left: 100, top: 100, side: 50 }, pointer, crop);
    expect(out.left).toBe(100);
    expect(out.top).toBe(100);
    expect(out.side).toBeCloseTo(side);
  });

  it("resize lets the upper bound win when the corner is near the edge", () => {
    expect(resizeSquare({ left: 1915, top: 0, side: 5 }, { x: 0, y: 0 }, crop).side).toBe(5);
  });

  it.each([
    ["down-right", { x: 200, y: 200 }, { x: 300, y: 120 }, { left: 200, top: 200, side: 300 }],
    ["up-left", { x: 500, y: 500 }, { x: -100, y: -300 }, { left: 200, top: 200, side: 300 }],
    ["limited by the room to the right", { x: 1800, y: 100 }, { x: 500, y: 10 }, { left: 1800, top: 100, side: 120 }],
    ["limited by the shorter side", { x: 0, y: 0 }, { x: 1900, y: 10 }, { left: 0, top: 0, side: 1080 }],
  ])("draw %s", (_name, from, d, expected) => {
    expect(drawSquare(from, d, crop)).toEqual(expected);
  });

  it("a draw under 1% of the shorter side changes nothing", () => {
    expect(drawSquare({ x: 100, y: 100 }, { x: 10, y: -10 }, crop)).toBeNull();
  });

  it.each([
    ["right by one", "ArrowRight", false, { left: 1801, top: 500 }],
    ["up by ten with Shift", "ArrowUp", true, { left: 1800, top: 490 }],
    ["right at the edge stays", "ArrowRight", true, { left: 1820, top: 500 }],
  ])("nudge %s", (_name, key, shift, expected) => {
    const start = { left: key === "ArrowRight" && shift ? 1820 : 1800, top: 500, side: 100 };
    expect(nudgeSquare(start, key, shift, crop)).toEqual({ ...expected, side: 100 });
  });

  it("ignores keys other than the arrows", () => {
    expect(nudgeSquare({ left: 0, top: 0, side: 10 }, "Enter", false, crop)).toBeNull();
  });
});

describe("trim", () => {
  it.each([
    ["end 1 with start 0.98", () => clampEnd(1, 0.98, 10), 1.02],
    ["end past the clip", () => clampEnd(12, 0, 10), 10],
    ["start above end − 0.04", () => clampStart(5, 4, 10), 3.96],
    ["start above duration − 0.04 without end", () => clampStart(20, null, 10), 9.96],
    ["negative start", () => clampStart(-1, null, 10), 0],
    ["start on a clip shorter than the gap", () => clampStart(0.5, null, 0.02), 0],
  ])("%s", (_name, f, expected) => {
    expect(f()).toBe(expected);
  });

  it("takes only finite numbers", () => {
    expect(clampStart(Number.NaN, null, 10)).toBeNull();
    expect(clampEnd(Number.POSITIVE_INFINITY, 0, 10)).toBeNull();
  });

  it("gives the field bounds and the end shown without a trim end", () => {
    expect(startMax(null, 0)).toBe(0);
    expect(startMax(8, 10)).toBe(7.96);
    expect(endFieldValue(null, 12.3456)).toBe(12.35);
    expect(endFieldValue(4, 12.3456)).toBe(4);
  });
});

describe("filmstrip", () => {
  it("takes tile centres of a 10-second video", () => {
    expect(tileTimes(10)).toEqual([0.625, 1.875, 3.125, 4.375, 5.625, 6.875, 8.125, 9.375]);
  });

  it.each([[0.04], [0], [Number.NaN]])("takes every tile from 0 s for a duration of %s", (d) => {
    expect(tileTimes(d)).toEqual(new Array(8).fill(0));
  });

  it("keeps tiles 0.05 s before the end", () => {
    expect(tileTimes(0.1)[7]).toBeCloseTo(0.05);
  });

  it("covers a tile with a landscape frame, centred on it", () => {
    const r = tilePlacement(2, 1920, 1080);
    expect(r.height).toBeCloseTo(108);
    expect(r.width).toBeCloseTo(192);
    expect(r.left + r.width / 2).toBeCloseTo(2 * 64 + 32);
    expect(r.top).toBeCloseTo(0);
  });

  it("covers a tile with a portrait frame", () => {
    const r = tilePlacement(0, 100, 1000);
    expect(r.width).toBeCloseTo(64);
    expect(r.height).toBeCloseTo(640);
    expect(r.top + r.height / 2).toBeCloseTo(54);
  });
});

describe("edits and the settings key", () => {
  const base: EditState = {
    trimStart: 0,
    trimEnd: null,
    crop: "original",
    keepAudio: true,
    detectFaces: true,
    areas: [],
    removeSilences: false,
  };

  it("writes the edits in key order, with mute as the negation of keep audio", () => {
    const edits = buildEdits({ ...base, areas: [{ size: 0.2, y: 0.1, x: 0.3, shape: "square" } as Region] });
    expect(settingsKey("blur", edits)).toBe(
      '{"mode":"blur","edits":{"start":0,"end":null,"crop":"original","mute":false,"detect_faces":true,' +
        '"regions":[{"shape":"square","x":0.3,"y":0.1,"size":0.2}],"remove_silence":false}}',
    );
  });

  it.each<[string, Partial<EditState> | "mode"]>([
    ["treatment", "mode"],
    ["trim start", { trimStart: 1 }],
    ["trim end", { trimEnd: 4 }],
    ["crop", { crop: "1:1" }],
    ["keep audio", { keepAudio: false }],
    ["detect faces", { detectFaces: false }],
    ["an area", { areas: [{ shape: "circle", x: 0, y: 0, size: 0.1 }] }],
    ["remove silences", { removeSilences: true }],
  ])("changing the %s changes the key", (_name, change) => {
    const before = settingsKey("blur", buildEdits(base));
    const after = change === "mode" ? settingsKey("solid", buildEdits(base)) : settingsKey("blur", buildEdits({ ...base, ...change }));
    expect(after).not.toBe(before);
  });

  const status = (hasResult: boolean): Status => ({
    signedIn: true,
    running: false,
    progress: 0,
    phase: "",
    hasResult,
    workerReady: true,
    resultPreview: null,
  });

  it.each([
    [true, "k", "k", true],
    [true, "k", "other", false],
    [true, null, "k", false],
    [false, "k", "k", false],
  ])("hasResult %s, result key %s, key %s: current %s", (has, resultKey, key, current) => {
    expect(isResultCurrent(status(has), resultKey, key)).toBe(current);
  });
});

describe("applyLabel", () => {
  const video = { name: "a.mp4", kind: "video" as const, preview: "p" };
  const photo = { name: "a.png", kind: "image" as const, preview: "p" };
  const base: ApplyLabelInput = {
    action: "",
    running: false,
    signedIn: true,
    file: video,
    resultCurrent: false,
    resultKey: null,
    detectFaces: true,
    areaCount: 0,
  };

  it.each<[string, Partial<ApplyLabelInput>, string]>([
    ["processing while running", { action: "process", running: true, resultCurrent: true }, "Applying blur…"],
    ["processing before running", { action: "process", signedIn: false }, "Getting ready…"],
    ["signed out with a file", { signedIn: false, resultCurrent: true }, "Sign in to blur faces"],
    ["result current", { resultCurrent: true, resultKey: "k" }, "Apply again"],
    ["result stale", { resultKey: "k", detectFaces: false }, "Update blur"],
    ["faces on a video", {}, "Blur video"],
    ["an area on a photo", { file: photo, detectFaces: false, areaCount: 1 }, "Blur photo"],
    ["nothing to blur", { detectFaces: false }, "Apply edits"],
    ["signed out without a file", { signedIn: false, file: null, detectFaces: false }, "Apply edits"],
  ])("%s", (_name, change, label) => {
    expect(applyLabel({ ...base, ...change })).toBe(label);
  });
});
