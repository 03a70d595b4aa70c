// Editing in the page: the stored size of the input, fields and dialogs used by keyboard, and
// what the result view shows while it is being replaced.
import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { vi } from "vitest";
import * as fake from "./test/fakeBridge";
import { commandsCalled, deferred, handlers, setStatus } from "./test/fakeBridge";

vi.mock("./bridge", () => import("./test/fakeBridge"));

const { App } = await import("./App");
const { createPage } = await import("./page");
const { nativeApi } = await import("./api");
const { previewFit } = await import("./logic/crop");

type File = { name: string; kind: "video" | "image"; preview: string; width?: number; height?: number };
const VIDEO: File = { name: "beach.mp4", kind: "video", preview: "vid-1" };
const PHOTO: File = { name: "team.png", kind: "image", preview: "img-1" };

beforeEach(() => fake.resetBridge());

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const tag = () => document.querySelector(".preview-tag")?.textContent ?? "";

async function signedInWith(file: File) {
  const page = createPage(nativeApi);
  render(<App page={page} />);
  await screen.findByText("Ada Lovelace");
  await importFile(file);
  return page;
}

async function importFile(file: File, label: string | RegExp = "Import media") {
  handlers.set("select_input", () => file);
  fireEvent.click(button(label));
  await screen.findByText(file.name);
}

/** What the web view reports for the displayed video, then the event that carries it. */
function report(event: "loadedMetadata" | "loadedData" | "resize", width: number, height: number, duration = 6) {
  const video = document.querySelector("video")!;
  Object.defineProperty(video, "videoWidth", { configurable: true, value: width });
  Object.defineProperty(video, "videoHeight", { configurable: true, value: height });
  Object.defineProperty(video, "duration", { configurable: true, value: duration });
  Object.defineProperty(video, "readyState", { configurable: true, value: 4 });
  if (event === "resize") fireEvent(video, new Event("resize"));
  else fireEvent[event](video);
}

function loadPicture(width: number, height: number) {
  const img = document.querySelector("img.media") as HTMLImageElement;
  Object.defineProperty(img, "naturalWidth", { configurable: true, value: width });
  Object.defineProperty(img, "naturalHeight", { configurable: true, value: height });
  fireEvent.load(img);
}

async function run(label: RegExp, preview: string) {
  setStatus({ hasResult: true, resultPreview: preview, phase: "Done · 12 frames" });
  handlers.set("run_task", () => null);
  fireEvent.click(button(label));
  await screen.findByText("Blurred preview");
}

describe("the stored size is the one the worker crops in", () => {
  it.each([
    {
      what: "4:3 pixels, shown 640 × 360",
      file: { ...VIDEO, width: 640, height: 480 },
      reports: [["loadedMetadata", 640, 360]] as const,
      media: { width: 640, height: 480 },
      square: { left: 80, top: 0, width: 480, height: 480 },
      text: "Original_640x480",
    },
    {
      what: "a size that changes from 360 × 640 to 426 × 240",
      file: { ...VIDEO, width: 360, height: 640 },
      reports: [
        ["loadedMetadata", 360, 640],
        ["loadedData", 360, 640],
        ["resize", 426, 240],
      ] as const,
      media: { width: 360, height: 640 },
      square: { left: 0, top: 140, width: 360, height: 360 },
      text: "Original_360x640",
    },
    {
      what: "a size only reported after the first frame",
      file: { ...VIDEO, width: 640, height: 480 },
      reports: [
        ["loadedMetadata", 0, 0],
        ["resize", 640, 360],
      ] as const,
      media: { width: 640, height: 480 },
      square: { left: 80, top: 0, width: 480, height: 480 },
      text: "Original_640x480",
    },
  ])("$what", async ({ file, reports, media, square, text }) => {
    const page = await signedInWith(file);
    for (const [event, w, h] of reports) report(event, w, h);
    expect(page.get().mediaSize).toEqual(media);
    expect(tag()).toBe(text);
    act(() => page.setCrop("1:1"));
    expect(page.derived().cropRect).toEqual(square);
  });

  it("shows a 4:3-pixel result at its own aspect in the After view", async () => {
    const page = await signedInWith({ ...VIDEO, width: 640, height: 480 });
    report("loadedMetadata", 640, 360);
    act(() => page.setCrop("1:1"));
    const s = page.get();
    // The 480 × 480 result with 4:3 pixels is shown 640 wide and 480 high.
    const fit = previewFit({ width: 800, height: 800 }, s.mediaSize, page.derived().cropRect, "result", s.shownSize);
    expect(fit.frame.width / fit.frame.height).toBeCloseTo(4 / 3, 6);
  });
});

describe("a trim field left unchanged changes nothing", () => {
  it("keeps the result view, the end unset and the result current after Tab through both fields", async () => {
    const user = userEvent.setup();
    const page = await signedInWith(VIDEO);
    report("loadedMetadata", 640, 360);
    await run(/Blur video/, "res-1");
    report("loadedMetadata", 640, 360);
    fireEvent.click(button(/Crop, trim & audio/));
    await user.click(screen.getByLabelText("Trim start seconds"));
    await user.tab();
    await user.tab();
    expect(page.get()).toMatchObject({ view: "result", trimStart: 0, trimEnd: null });
    expect(page.derived().resultCurrent).toBe(true);
  });
});

// This web view sends Shift+Tab as the key "Unidentified" with the code "Tab".
const shiftTab = () =>
  fireEvent.keyDown(document.activeElement ?? document.body, { key: "Unidentified", code: "Tab", shiftKey: true });

describe("keyboard in the settings popover and the update dialog", () => {
  async function openSettings() {
    const page = await signedInWith(VIDEO);
    fireEvent.click(button("Settings"));
    return { page, box: await screen.findByRole("dialog", { name: "Settings" }) };
  }

  it("opens with the focus off the row that signs out, so Enter keeps the session", async () => {
    handlers.set("check_update", () => null);
    const { box } = await openSettings();
    const focused = document.activeElement as HTMLElement;
    expect(box.contains(focused)).toBe(true);
    expect(focused.textContent).not.toMatch(/Sign out/);
    fireEvent.click(focused);
    expect(commandsCalled("sign_out")).toEqual([]);
  });

  it.each([
    { what: "the settings popover", label: "Settings" },
    { what: "the update dialog", label: /Update Sablo/ },
  ])("goes round backwards on Shift+Tab in $what", async ({ label }) => {
    if (typeof label !== "string") {
      handlers.set("check_update", () => ({ version: "9.9.9", notes: "" }));
    }
    const page = createPage(nativeApi);
    render(<App page={page} />);
    await screen.findByText("Ada Lovelace");
    if (typeof label === "string") fireEvent.click(button("Settings"));
    else {
      await act(async () => page.set({ update: { version: "9.9.9", notes: "" } as never, updateDialogOpen: true }));
    }
    const box = await screen.findByRole("dialog", { name: label });
    const controls = [...box.querySelectorAll<HTMLElement>("button:not(:disabled)")];
    controls[0].focus();
    shiftTab();
    expect(document.activeElement).toBe(controls[controls.length - 1]);
    shiftTab();
    expect(document.activeElement).toBe(controls[controls.length - 2]);
  });

  it("keeps the focus in the popover while an update check by keyboard is under way", async () => {
    const check = deferred<null>();
    const { box } = await openSettings();
    handlers.set("check_update", () => check.promise);
    const row = button(/Check for updates/);
    row.focus();
    fireEvent.click(row);
    await act(async () => {});
    expect(row).toBeDisabled();
    const during = document.activeElement as HTMLElement;
    expect(box.contains(during)).toBe(true);
    expect(during.matches(":disabled")).toBe(false);
    await act(async () => check.resolve(null));
    await act(async () => {});
    expect(document.activeElement).toBe(button(/Check for updates/));
  });
});

describe("a photo after a video", () => {
  it("never shows the video's length, however the photo came", async () => {
    const page = await signedInWith(VIDEO);
    report("loadedMetadata", 640, 360, 12);
    await run(/Blur video/, "res-1");
    report("loadedMetadata", 640, 360, 12);
    expect(page.derived().displayedDuration).toBe(12);
    await importFile(PHOTO, /Try another video/);
    loadPicture(800, 600);
    await run(/Blur photo/, "res-2");
    expect(page.derived().displayedDuration).toBe(0);
    expect(document.querySelector(".time-code")?.textContent).toBe("00:00 / 00:00");
  });

  it("hides the original under the Blurred preview tag until the result has loaded", async () => {
    await signedInWith(PHOTO);
    loadPicture(800, 600);
    await run(/Blur photo/, "res-2");
    const img = document.querySelector("img.media") as HTMLImageElement;
    expect(img).toHaveClass("pending");
    loadPicture(800, 600);
    expect(img).not.toHaveClass("pending");
  });
});

describe("an area", () => {
  it("takes the keyboard focus when it is clicked, so the arrow keys move it", async () => {
    const page = await signedInWith(PHOTO);
    loadPicture(1000, 1000);
    act(() => page.addArea());
    act(() => page.addArea());
    const svg = screen.getByRole("group", { name: "Selected blur area" }) as unknown as SVGSVGElement;
    // jsdom lays nothing out: screen positions are view-box units here.
    svg.getScreenCTM = () => ({ inverse: () => null }) as unknown as DOMMatrix;
    const point = globalThis as { DOMPoint?: unknown };
    point.DOMPoint ??= class {
      constructor(
        public x: number,
        public y: number,
      ) {}
      matrixTransform() {
        return { x: this.x, y: this.y };
      }
    };
    (document.activeElement as HTMLElement | null)?.blur();
    const other = svg.querySelector("[data-area]")!;
    fireEvent.pointerDown(other, { button: 0, clientX: 500, clientY: 500, pointerId: 1 });
    expect(page.get().activeIndex).toBe(0);
    expect(document.activeElement).toBe(svg);
    const before = page.get().areas[0].x;
    fireEvent.keyDown(svg, { key: "ArrowRight" });
    expect(page.get().areas[0].x).toBeGreaterThan(before);
  });
});
