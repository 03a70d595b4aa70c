import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { METADATA_LIMIT_MS, STALL_MS, buildFilmstrip } from "./filmstripBuilder";

// The strip's elements, as the builder makes them, and a canvas that draws bright tiles, or
// nothing while `blankFor(tile)` says the element has no frame to give.
let videos: HTMLVideoElement[];
let blankFor: (tile: number) => boolean;
let lastBlank: boolean[];
const realCreate = document.createElement.bind(document);

function fakeContext() {
  return {
    save() {},
    restore() {},
    beginPath() {},
    rect() {},
    clip() {},
    clearRect() {},
    drawImage() {},
    getImageData: (x: number, _y: number, w: number, h: number) => {
      lastBlank[x / 64] = blankFor(x / 64);
      return { data: new Uint8ClampedArray(w * h * 4).fill(lastBlank[x / 64] ? 0 : 200) };
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  videos = [];
  blankFor = () => false;
  lastBlank = [];
  vi.spyOn(document, "createElement").mockImplementation(((name: string) => {
    const el = realCreate(name);
    if (name === "video") videos.push(el as HTMLVideoElement);
    if (name === "canvas") {
      (el as HTMLCanvasElement).getContext = (() => fakeContext()) as never;
      (el as HTMLCanvasElement).toDataURL = () => "data:image/jpeg;base64,AAAA";
    }
    return el;
  }) as typeof document.createElement);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Gives the element its metadata: a 4-second clip with a frame at hand. */
function loadMetadata(video: HTMLVideoElement) {
  for (const [key, value] of Object.entries({ duration: 4, readyState: 4, videoWidth: 3840, videoHeight: 2160 }))
    Object.defineProperty(video, key, { configurable: true, value });
  video.dispatchEvent(new Event("loadedmetadata"));
}

/** Lets the timers and the promises they release run for `ms`. */
async function pass(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
}

async function seekAnswered(video: HTMLVideoElement) {
  await pass(0);
  video.dispatchEvent(new Event("seeked"));
  await pass(0);
}

describe("filmstrip builder under load", () => {
  it("waits for the metadata a bounded time, then again from a new element", async () => {
    const done = vi.fn();
    buildFilmstrip("http://127.0.0.1:1/clip", done);
    expect(videos).toHaveLength(1);
    await pass(METADATA_LIMIT_MS + 10);
    expect(videos).toHaveLength(2);
    expect(videos[0].hasAttribute("src")).toBe(false); // the first one lets go of the file
    loadMetadata(videos[1]);
    for (let tile = 0; tile < 8; tile++) await seekAnswered(videos[1]);
    await pass(1000);
    expect(done).toHaveBeenCalledWith("data:image/jpeg;base64,AAAA");
  });

  it("keeps waiting for a slow seek while the element reports progress", async () => {
    const done = vi.fn();
    buildFilmstrip("http://127.0.0.1:1/clip", done);
    loadMetadata(videos[0]);
    await pass(0);
    for (let second = 0; second < 20; second++) {
      await pass(1000);
      videos[0].dispatchEvent(new Event("progress"));
    }
    for (let tile = 0; tile < 8; tile++) await seekAnswered(videos[0]);
    await pass(1000);
    expect(videos).toHaveLength(1);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it("replaces an element that falls silent during a seek and draws the tile from the new one", async () => {
    const done = vi.fn();
    buildFilmstrip("http://127.0.0.1:1/clip", done);
    loadMetadata(videos[0]);
    await pass(STALL_MS + 10);
    expect(videos).toHaveLength(2);
    loadMetadata(videos[1]);
    for (let tile = 0; tile < 8; tile++) await seekAnswered(videos[1]);
    await pass(1000);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it("seeks a tile again while its presented frame does not reach the canvas", async () => {
    const done = vi.fn();
    let seeks = 0;
    blankFor = (tile) => tile === 0 && seeks < 5;
    buildFilmstrip("http://127.0.0.1:1/clip", done);
    loadMetadata(videos.at(-1)!);
    for (let step = 0; step < 200 && !done.mock.calls.length; step++) {
      const video = videos.at(-1)!;
      if (video.readyState !== 4) loadMetadata(video);
      seeks++;
      await seekAnswered(video);
      await pass(500);
    }
    expect(done).toHaveBeenCalledTimes(1);
    expect(seeks).toBeGreaterThan(5); // tile 0 was sought again until drawn, then the seven others
    expect(lastBlank).toEqual(new Array(8).fill(false));
  });

  it("draws nothing more once abandoned", async () => {
    const done = vi.fn();
    const abandon = buildFilmstrip("http://127.0.0.1:1/clip", done);
    loadMetadata(videos[0]);
    await pass(0);
    abandon();
    expect(videos[0].hasAttribute("src")).toBe(false);
    for (let tile = 0; tile < 8; tile++) await seekAnswered(videos[0]);
    await pass(STALL_MS * 2);
    expect(done).not.toHaveBeenCalled();
  });
});
