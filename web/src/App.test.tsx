import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as fake from "./test/fakeBridge";
import { calls, commandsCalled, deferred, handlers, setStatus } from "./test/fakeBridge";

vi.mock("./bridge", () => import("./test/fakeBridge"));

const { App } = await import("./App");
const { createPage, TEXT } = await import("./page");
const { nativeApi } = await import("./api");

const VIDEO = { name: "beach.mp4", kind: "video", preview: "vid-1" };
const PHOTO = { name: "team.png", kind: "image", preview: "img-1" };

// The commands and the exact argument keys the page may send.
const ALLOWED: Record<string, string[]> = {
  status: [],
  account: [],
  check_update: [],
  install_update: [],
  select_input: [],
  sign_in: [],
  sign_out: [],
  run_task: ["mode", "edits"],
  cancel_task: [],
  save_result: [],
  open_saved_result: [],
  open_support: [],
};

function mount() {
  const page = createPage(nativeApi);
  const view = render(<App page={page} />);
  return { page, ...view };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const toast = () => document.querySelector(".toast-message .toast-text")?.textContent ?? "";

async function signedInWith(file: typeof VIDEO | typeof PHOTO) {
  const ctx = mount();
  await screen.findByText("Ada Lovelace");
  handlers.set("select_input", () => file);
  fireEvent.click(button("Import media"));
  await screen.findByText(file.name);
  return ctx;
}

/** Lets the page learn the input's size, as the media element would tell it. */
function loadMedia(width: number, height: number, duration = 10) {
  const video = document.querySelector("video");
  if (video) {
    Object.defineProperty(video, "videoWidth", { configurable: true, value: width });
    Object.defineProperty(video, "videoHeight", { configurable: true, value: height });
    Object.defineProperty(video, "duration", { configurable: true, value: duration });
    fireEvent.loadedMetadata(video);
    return;
  }
  const img = document.querySelector("img.media") as HTMLImageElement;
  Object.defineProperty(img, "naturalWidth", { configurable: true, value: width });
  Object.defineProperty(img, "naturalHeight", { configurable: true, value: height });
  fireEvent.load(img);
}

async function runToResult() {
  setStatus({ hasResult: true, resultPreview: "res-1", phase: "Done · 12 frames" });
  handlers.set("run_task", () => null);
  fireEvent.click(button("Blur video"));
  await screen.findByText("Blurred preview");
}

beforeEach(() => fake.resetBridge());

afterEach(() => {
  for (const { cmd, args } of calls) {
    expect(Object.keys(ALLOWED)).toContain(cmd);
    expect(Object.keys(args ?? {})).toEqual(ALLOWED[cmd]);
  }
});

/** Lets fake time pass for the update checks. The status polls of those hours go unanswered:
 * answered, each would draw the page again, thousands of times, and none is looked at. */
async function passUpdateInterval(ms: number) {
  handlers.set("status", () => new Promise(() => {}));
  await act(async () => vi.advanceTimersByTime(ms));
}

describe("start-up and polling", () => {
  it("shows signed out with the apply button disabled before the first status reply", () => {
    handlers.set("status", () => new Promise(() => {}));
    mount();
    expect(button("Sign in")).toBeEnabled();
    expect(screen.getByText("Your next edit starts here")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Blur video" })).toBeDisabled();
    expect(screen.getByText("Local engine unavailable in this build.")).toBeInTheDocument();
  });

  it("polls status every second, checks for updates at once and every six hours", async () => {
    vi.useFakeTimers();
    mount();
    await act(async () => {});
    expect(commandsCalled("status")).toHaveLength(1);
    expect(commandsCalled("check_update")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(3000));
    expect(commandsCalled("status")).toHaveLength(4);
    await passUpdateInterval(21_600_000 - 3000);
    expect(commandsCalled("check_update")).toHaveLength(2);
  });

  it("repeats the offline toast while polls fail and keeps it after one succeeds", async () => {
    vi.useFakeTimers();
    handlers.set("status", () => {
      throw "not there";
    });
    mount();
    await act(async () => {});
    expect(toast()).toBe(TEXT.offline);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await act(async () => vi.advanceTimersByTime(1000));
    expect(toast()).toBe(TEXT.offline);
    handlers.set("status", () => fake.status);
    await act(async () => vi.advanceTimersByTime(1000));
    expect(screen.getByText("Connected")).toBeInTheDocument();
    expect(toast()).toBe(TEXT.offline);
  });

  it("stops its timers when torn down", async () => {
    vi.useFakeTimers();
    const { unmount } = mount();
    await act(async () => {});
    unmount();
    const before = calls.length;
    await act(async () => vi.advanceTimersByTime(5000));
    expect(calls.length).toBe(before);
  });

  it("keeps the previous update when a periodic check fails", async () => {
    vi.useFakeTimers();
    handlers.set("check_update", () => ({ version: "0.2.0", notes: "" }));
    mount();
    await act(async () => {});
    expect(screen.getByTestId("update-dot")).toBeInTheDocument();
    handlers.set("check_update", () => {
      throw "Unable to check for updates";
    });
    await passUpdateInterval(21_600_000);
    expect(screen.getByTestId("update-dot")).toBeInTheDocument();
    expect(toast()).toBe("");
  });
});

describe("sign-in and sign-out", () => {
  it("signs in through the pill, then fetches and shows the account", async () => {
    setStatus({ signedIn: false });
    const signIn = deferred();
    handlers.set("sign_in", () => signIn.promise);
    mount();
    await screen.findByText("Not signed in");
    fireEvent.click(button("Sign in"));
    expect(await screen.findByText("Signing in…")).toBeInTheDocument();
    expect(toast()).toBe(TEXT.continueSignIn);
    expect(screen.getByRole("button", { name: "Continue in your browser…" })).toBeDisabled();
    setStatus({ signedIn: true });
    await act(async () => signIn.resolve(null));
    expect(await screen.findByText("Ada Lovelace")).toBeInTheDocument();
    expect(toast()).toBe("");
    expect(screen.getByText("Connected")).toBeInTheDocument();
    expect(commandsCalled("account")).toHaveLength(1);
  });

  it("shows a failed sign-in's sentence", async () => {
    setStatus({ signedIn: false });
    handlers.set("sign_in", () => {
      throw "Sign-in timed out. Please try again.";
    });
    mount();
    await screen.findByText("Not signed in");
    fireEvent.click(button("Sign in with Sablo"));
    await waitFor(() => expect(toast()).toBe("Sign-in timed out. Please try again."));
  });

  it("drops an account reply that arrives after the session ended", async () => {
    const account = deferred();
    handlers.set("account", () => account.promise);
    const { page } = mount();
    await screen.findByText("Connected");
    setStatus({ signedIn: false });
    await act(async () => page.set({ status: { ...fake.status } }));
    await act(async () => account.resolve({ name: "Late Reply" }));
    expect(screen.queryByText("Late Reply")).toBeNull();
    expect(screen.getByText("Not signed in")).toBeInTheDocument();
  });

  it("forgets the file, edits, result and saved path on sign-out but keeps the treatment", async () => {
    const { page } = await signedInWith(VIDEO);
    loadMedia(1920, 1080);
    await runToResult();
    handlers.set("save_result", () => "/home/ada/sablo-result.mp4");
    fireEvent.click(button("Export"));
    await screen.findByRole("button", { name: "Open" });
    fireEvent.click(screen.getByRole("radio", { name: /Pixelate/ }));
    fireEvent.click(button("Add blur area"));

    setStatus({ signedIn: false, hasResult: false, resultPreview: null });
    handlers.set("sign_out", () => null);
    fireEvent.click(button("Connected"));
    await screen.findByText("Your next edit starts here");

    const s = page.get();
    expect(s.file).toBeNull();
    expect(s.areas).toEqual([]);
    expect(s.resultKey).toBeNull();
    expect(s.savedPath).toBeNull();
    expect(s.mediaSize).toBeNull();
    expect(s.account).toBeNull();
    expect(s.mode).toBe("pixelate");
    expect(screen.queryByRole("button", { name: "Open" })).toBeNull();
    expect(screen.getByText("Untitled project")).toBeInTheDocument();
  });

  it("leaves no filmstrip behind the placeholder or a later file's failing preview", async () => {
    const { page } = await signedInWith(VIDEO);
    act(() => page.set({ filmstrip: "data:image/jpeg;base64,AAAA" }));
    const track = () => document.querySelector(".track") as HTMLElement;
    expect(track().style.backgroundImage).toContain("data:image/jpeg");

    setStatus({ signedIn: false });
    handlers.set("sign_out", () => null);
    fireEvent.click(button("Connected"));
    await screen.findByText("Your video will appear here");
    expect(track().style.backgroundImage).not.toContain("data:");
    expect(page.get().filmstrip).toBeNull();

    setStatus({ signedIn: true });
    await screen.findByText("Ada Lovelace");
    handlers.set("select_input", () => ({ ...VIDEO, preview: "vid-2" }));
    fireEvent.click(button("Import media"));
    await screen.findByText(VIDEO.name);
    fireEvent.error(document.querySelector("video") as HTMLVideoElement);
    await screen.findByText("Preview unavailable for this format");
    expect(track().style.backgroundImage).not.toContain("data:");
  });

  it("signs out from the settings row and closes the popover", async () => {
    handlers.set("sign_out", () => {
      setStatus({ signedIn: false });
      return null;
    });
    mount();
    await screen.findByText("Ada Lovelace");
    fireEvent.click(button("Settings"));
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    fireEvent.click(within(dialog).getByRole("button", { name: /Sign out/ }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull());
    expect(commandsCalled("sign_out")).toHaveLength(1);
    expect(await screen.findByText("Not signed in")).toBeInTheDocument();
  });
});

describe("import", () => {
  it("shows the imported file and refreshes the status", async () => {
    await signedInWith(PHOTO);
    expect(screen.getByAltText("Original selected photo")).toHaveAttribute("src", "sablo-media://localhost/img-1");
    expect(button("Import another video")).toBeEnabled();
    loadMedia(1001, 999);
    expect(screen.getByText("Original_1001x999")).toBeInTheDocument();
    expect(button("Blur photo")).toBeEnabled();
  });

  it("takes a video's size from its later resize when its first frame came without one", async () => {
    // Seen on a busy machine: metadata and the first frame reported 0 × 0, the size came next.
    await signedInWith(VIDEO);
    loadMedia(0, 0);
    const video = document.querySelector("video") as HTMLVideoElement;
    fireEvent.loadedData(video);
    Object.defineProperty(video, "videoWidth", { configurable: true, value: 1920 });
    Object.defineProperty(video, "videoHeight", { configurable: true, value: 1080 });
    fireEvent(video, new Event("resize"));
    expect(screen.getByText("Original_1920x1080")).toBeInTheDocument();
  });

  it("leaves file, edits and result untouched when the dialog is cancelled", async () => {
    const { page } = await signedInWith(VIDEO);
    loadMedia(1920, 1080);
    fireEvent.click(button("Add blur area"));
    const before = page.get();
    handlers.set("select_input", () => null);
    fireEvent.click(button("Import another video"));
    await waitFor(() => expect(page.get().action).toBe(""));
    expect(page.get().file).toBe(before.file);
    expect(page.get().areas).toEqual(before.areas);
  });

  it("shows the refusal sentence", async () => {
    mount();
    await screen.findByText("Ada Lovelace");
    handlers.set("select_input", () => {
      throw "Choose a file smaller than 2 GB.";
    });
    fireEvent.click(button("Import video"));
    await waitFor(() => expect(toast()).toBe("Choose a file smaller than 2 GB."));
  });
});

describe("processing", () => {
  it("sends the treatment and edits, shows the overlay, then the result view", async () => {
    await signedInWith(VIDEO);
    loadMedia(1920, 1080);
    fireEvent.click(button("Add blur area"));
    const run = deferred();
    handlers.set("run_task", () => run.promise);
    fireEvent.click(button("Blur video"));
    expect(await screen.findByRole("button", { name: "Getting ready…" })).toBeDisabled();

    setStatus({ running: true, progress: 41.6, phase: "Finding faces…" });
    expect(await screen.findByText("42%")).toBeInTheDocument();
    expect(screen.getByText("Finding faces…")).toBeInTheDocument();
    expect(button("Applying blur…")).toBeDisabled();
    expect(button("Import another video")).toBeDisabled();
    expect(screen.getByRole("radio", { name: /Redact/ })).toBeDisabled();
    expect(button("Connected")).toBeDisabled();

    handlers.set("cancel_task", () => null);
    fireEvent.click(button("Cancel processing"));
    expect(commandsCalled("cancel_task")).toHaveLength(1);

    setStatus({ running: false, progress: 100, hasResult: true, resultPreview: "res-1", phase: "Done" });
    await act(async () => run.resolve(null));
    await screen.findByText("Blurred preview");
    expect(toast()).toBe(TEXT.review);
    expect(screen.getByLabelText("Blurred video preview")).toHaveAttribute("src", "sablo-media://localhost/res-1");
    expect(button("Apply again")).toBeEnabled();
    expect(button("Export")).toBeEnabled();
    expect(screen.getByText("Blur applied · ready to review")).toBeInTheDocument();

    const [call] = commandsCalled("run_task");
    expect(call.args).toEqual({
      mode: "blur",
      edits: {
        start: 0,
        end: null,
        crop: "original",
        mute: false,
        detect_faces: true,
        regions: [{ shape: "circle", x: expect.closeTo(0.415625), y: expect.closeTo(0.35), size: 0.3 }],
        remove_silence: false,
      },
    });
  });

  it("keeps the original view and no result when the run fails", async () => {
    const { page } = await signedInWith(VIDEO);
    handlers.set("run_task", () => {
      throw "Processing cancelled.";
    });
    fireEvent.click(button("Blur video"));
    await waitFor(() => expect(toast()).toBe("Processing cancelled."));
    expect(page.get().view).toBe("original");
    expect(page.get().resultKey).toBeNull();
    expect(button("Blur video")).toBeEnabled();
  });

  it("makes the result stale when the treatment changes and current again when it changes back", async () => {
    await signedInWith(VIDEO);
    await runToResult();
    fireEvent.click(screen.getByRole("radio", { name: /Redact/ }));
    expect(button("Update blur")).toBeEnabled();
    expect(button("Export")).toBeDisabled();
    expect(button("After")).toBeDisabled();
    expect(screen.getByText("Original")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("radio", { name: /Gaussian Blur/ }));
    expect(button("Apply again")).toBeEnabled();
    expect(button("Export")).toBeEnabled();
    fireEvent.click(button("After"));
    expect(screen.getByText("Blurred preview")).toBeInTheDocument();
  });

  it("keeps the apply button off without the local engine", async () => {
    setStatus({ workerReady: false });
    await signedInWith(VIDEO);
    expect(button("Blur video")).toBeDisabled();
    expect(screen.getByText("Local engine unavailable in this build.")).toBeInTheDocument();
  });

  it("treats a running update download as busy and stops it with Cancel processing", async () => {
    await signedInWith(VIDEO);
    setStatus({ running: true, progress: 10, phase: "Downloading update…" });
    await screen.findByText("Downloading update…");
    for (const name of ["Import another video", "Blur video", "Connected"])
      expect(button(name)).toBeDisabled();
    handlers.set("cancel_task", () => null);
    fireEvent.click(button("Cancel processing"));
    expect(commandsCalled("cancel_task")).toHaveLength(1);
  });
});

describe("playback", () => {
  function playRejectingWith(name: string) {
    const video = document.querySelector("video") as HTMLVideoElement;
    video.play = () => Promise.reject(new DOMException("play() failed", name));
  }

  it.each([
    ["AbortError", ""],
    ["NotSupportedError", TEXT.cannotPlay],
  ])("a play() that rejects with %s shows the toast %j", async (name, shown) => {
    await signedInWith(VIDEO);
    loadMedia(1920, 1080);
    playRejectingWith(name);
    fireEvent.click(button("Play"));
    await act(async () => {});
    expect(toast()).toBe(shown);
  });

  it("pauses at the trim end on the first frame past it, without waiting for timeupdate", async () => {
    const { page } = await signedInWith(VIDEO);
    loadMedia(1920, 1080, 10);
    const video = document.querySelector("video") as HTMLVideoElement;
    const frames: (() => void)[] = [];
    video.requestVideoFrameCallback = (cb) => frames.push(() => cb(0, {} as VideoFrameCallbackMetadata));
    act(() => page.set({ trimEnd: 2 }));
    fireEvent.click(button("Play"));
    const presentAt = (t: number) => {
      Object.defineProperty(video, "currentTime", { configurable: true, writable: true, value: t });
      act(() => frames.shift()?.());
    };
    presentAt(1.96);
    expect(video.paused).toBe(false);
    presentAt(2.0);
    expect(video.paused).toBe(true);
    expect(frames).toHaveLength(0);
  });
});

describe("export and open", () => {
  it("stores the saved path, shows it in full, and opens it without waiting", async () => {
    await signedInWith(VIDEO);
    await runToResult();
    const save = deferred();
    handlers.set("save_result", () => save.promise);
    fireEvent.click(button("Export"));
    expect(await screen.findByRole("button", { name: "Saving…" })).toBeDisabled();
    await act(async () => save.resolve("/home/ada/Videos/sablo-result.mp4"));
    await waitFor(() => expect(toast()).toBe("Export saved to /home/ada/Videos/sablo-result.mp4"));
    handlers.set("open_saved_result", () => new Promise(() => {}));
    fireEvent.click(button("Open"));
    expect(commandsCalled("open_saved_result")).toHaveLength(1);
    expect(button("Export")).toBeEnabled();
  });

  it("shows nothing when the save dialog is cancelled", async () => {
    await signedInWith(VIDEO);
    await runToResult();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    handlers.set("save_result", () => null);
    fireEvent.click(button("Export"));
    await waitFor(() => expect(button("Export")).toBeEnabled());
    expect(toast()).toBe("");
    expect(screen.queryByRole("button", { name: "Open" })).toBeNull();
  });
});

describe("areas and crop", () => {
  it("adds up to 12 areas; the extra add from the bottom panel adds none", async () => {
    const { page } = await signedInWith(VIDEO);
    loadMedia(1920, 1080);
    for (let i = 0; i < 12; i++) fireEvent.click(button("Add blur area"));
    expect(button("Add blur area")).toBeDisabled();
    expect(page.get().activeIndex).toBe(11);
    await runToResult();
    fireEvent.click(button("Missed a spot? Add blur"));
    expect(page.get().areas).toHaveLength(12);
  });

  it("hides the overlay and the add button after a preview failure", async () => {
    await signedInWith(VIDEO);
    loadMedia(1920, 1080);
    fireEvent.click(button("Add blur area"));
    expect(screen.getByRole("group", { name: "Selected blur area" })).toBeInTheDocument();
    fireEvent.error(document.querySelector("video")!);
    expect(screen.queryByRole("group", { name: "Selected blur area" })).toBeNull();
    expect(screen.getByText("Preview unavailable for this format")).toBeInTheDocument();
    expect(button("Add blur area")).toBeDisabled();
    expect(button("Play")).toBeDisabled();
    expect(button("Blur video")).toBeEnabled();
  });

  it("removes the areas when the crop changes and shows the crop's size", async () => {
    const { page } = await signedInWith(VIDEO);
    loadMedia(1920, 1080);
    fireEvent.click(button("Add blur area"));
    fireEvent.click(button(/Crop, trim & audio/));
    fireEvent.change(screen.getByLabelText("Crop aspect ratio"), { target: { value: "9:16" } });
    expect(page.get().areas).toEqual([]);
    expect(screen.getByText("606 × 1080")).toBeInTheDocument();
  });

  it("nudges the active area with the arrow keys", async () => {
    const { page } = await signedInWith(PHOTO);
    loadMedia(1000, 500);
    fireEvent.click(button("Add blur area"));
    const overlay = screen.getByRole("group", { name: "Selected blur area" });
    const x0 = page.get().areas[0].x;
    fireEvent.keyDown(overlay, { key: "ArrowRight", shiftKey: true });
    expect(page.get().areas[0].x).toBeCloseTo(x0 + 10 / 1000);
    fireEvent.keyDown(overlay, { key: "a" });
    expect(page.get().areas[0].x).toBeCloseTo(x0 + 10 / 1000);
  });

  it("switches the active area by chip and removes one by its button", async () => {
    const { page } = await signedInWith(PHOTO);
    loadMedia(1000, 500);
    for (let i = 0; i < 3; i++) fireEvent.click(button("Add blur area"));
    fireEvent.click(button("○ 2"));
    expect(page.get().activeIndex).toBe(1);
    fireEvent.click(button("Remove area 1"));
    expect(page.get().areas).toHaveLength(2);
    expect(page.get().activeIndex).toBe(0);
    fireEvent.click(button("Square"));
    expect(button("□ 1")).toBeInTheDocument();
  });
});

describe("trim", () => {
  it("clamps the fields and describes the kept range", async () => {
    const { page } = await signedInWith(VIDEO);
    loadMedia(1920, 1080, 10);
    fireEvent.click(button(/Crop, trim & audio/));
    fireEvent.change(screen.getByLabelText("Trim start seconds"), { target: { value: "0.98" } });
    fireEvent.change(screen.getByLabelText("Trim end seconds"), { target: { value: "1" } });
    expect(page.get().trimEnd).toBe(1.02);
    fireEvent.change(screen.getByLabelText("Trim start seconds"), { target: { value: "5" } });
    expect(page.get().trimStart).toBe(0.98);
    expect(screen.getByText("Keep 00:00–00:01")).toBeInTheDocument();
  });
});

describe("trim fields take what is typed when it is committed", () => {
  it.each([
    { field: "Trim end seconds", start: 5, typed: "10{Enter}", want: { trimEnd: 10 }, note: "Keep 00:05–00:10" },
    { field: "Trim end seconds", start: 0, typed: "7.5{Enter}", want: { trimEnd: 7.5 }, note: "Keep 00:00–00:07" },
    { field: "Trim start seconds", start: 0, typed: "7.5{Tab}", want: { trimStart: 7.5 }, note: "Keep 00:07–00:10" },
    { field: "Trim end seconds", start: 2, typed: "1{Tab}", want: { trimEnd: 2.04 }, note: "Keep 00:02–00:02" },
  ])("$field: $typed with the start at $start", async ({ field, start, typed, want, note }) => {
    const user = userEvent.setup();
    const { page } = await signedInWith(VIDEO);
    loadMedia(1920, 1080, 10);
    fireEvent.click(button(/Crop, trim & audio/));
    act(() => page.setTrimStart(start));
    const input = screen.getByLabelText(field) as HTMLInputElement;
    await user.tripleClick(input);
    await user.keyboard("{Backspace}");
    await user.type(input, typed.replace(/\{.*\}$/, ""));
    // Nothing is taken while typing.
    expect(page.get().trimEnd).toBeNull();
    expect(page.get().trimStart).toBe(start);
    await user.keyboard(typed.match(/\{.*\}$/)![0]);
    expect(page.get()).toMatchObject(want);
    expect(input.value).toBe(String(Object.values(want)[0]));
    expect(screen.getByText(note)).toBeInTheDocument();
  });
});

describe("updates and help", () => {
  it.each([
    [null, TEXT.upToDate],
    [{ version: "0.2.0", notes: "Faster export" }, TEXT.updateReady],
  ])("checks from the settings row (%o)", async (reply, text) => {
    mount();
    await screen.findByText("Ada Lovelace");
    handlers.set("check_update", () => reply);
    fireEvent.click(button("Settings"));
    fireEvent.click(button("Check for updates"));
    await waitFor(() => expect(toast()).toBe(text));
  });

  it("shows the dot and badge once an update is known and installs from the dialog", async () => {
    handlers.set("check_update", () => ({ version: "0.2.0", notes: "Line one\nLine two" }));
    mount();
    expect(await screen.findByTestId("update-dot")).toBeInTheDocument();
    fireEvent.click(button("Settings"));
    expect(screen.getByText("New")).toBeInTheDocument();
    fireEvent.click(button(/Update to 0.2.0/));
    expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull();
    const dialog = screen.getByRole("dialog", { name: "Update Sablo to 0.2.0?" });
    expect(within(dialog).getByRole("button", { name: "Later" })).toHaveFocus();
    expect(within(dialog).getByText(/Line one/)).toBeInTheDocument();
    handlers.set("install_update", () => {
      throw "Export your result before updating Sablo.";
    });
    fireEvent.click(within(dialog).getByRole("button", { name: "Update & restart" }));
    await waitFor(() => expect(toast()).toBe("Export your result before updating Sablo."));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("opens help without waiting and shows no failure", async () => {
    mount();
    await screen.findByText("Ada Lovelace");
    handlers.set("open_support", () => {
      throw "Unable to open your browser";
    });
    fireEvent.click(button("Settings"));
    fireEvent.click(button("Help & support"));
    await act(async () => {});
    expect(commandsCalled("open_support")).toHaveLength(1);
    expect(toast()).toBe("");
  });

  it("closes the settings popover and the update dialog with Escape", async () => {
    handlers.set("check_update", () => ({ version: "0.2.0", notes: "" }));
    mount();
    await screen.findByTestId("update-dot");
    fireEvent.click(button("Settings"));
    fireEvent.keyDown(screen.getByRole("dialog", { name: "Settings" }), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(button("Settings"));
    fireEvent.click(button(/Update to 0.2.0/));
    fireEvent.keyDown(within(screen.getByRole("dialog")).getByRole("button", { name: "Later" }), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("takes the focus into the popover and the dialog, keeps Tab inside, and gives it back to the gear", async () => {
    handlers.set("check_update", () => ({ version: "0.2.0", notes: "" }));
    const user = userEvent.setup();
    mount();
    await screen.findByTestId("update-dot");
    const gear = button("Settings");
    gear.focus();
    await user.keyboard("{Enter}");
    const popover = screen.getByRole("dialog", { name: "Settings" });
    expect(popover).toContainElement(document.activeElement as HTMLElement);
    for (const keys of ["{Tab}", "{Tab}", "{Tab}", "{Tab}", "{Shift>}{Tab}{/Shift}", "{Shift>}{Tab}{/Shift}"]) {
      await user.keyboard(keys);
      expect(popover).toContainElement(document.activeElement as HTMLElement);
    }
    await user.keyboard("{Escape}");
    expect(gear).toHaveFocus();

    await user.keyboard("{Enter}");
    await user.click(button(/Update to 0.2.0/));
    const dialog = screen.getByRole("dialog", { name: "Update Sablo to 0.2.0?" });
    expect(within(dialog).getByRole("button", { name: "Later" })).toHaveFocus();
    for (const keys of ["{Tab}", "{Tab}", "{Tab}", "{Shift>}{Tab}{/Shift}"]) {
      await user.keyboard(keys);
      expect(dialog).toContainElement(document.activeElement as HTMLElement);
    }
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(gear).toHaveFocus();
  });

  it("closes the popover on a click outside it but not inside", async () => {
    mount();
    fireEvent.click(button("Settings"));
    fireEvent.click(screen.getByRole("dialog", { name: "Settings" }));
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeInTheDocument();
    fireEvent.click(screen.getByTestId("settings-scrim"));
    expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull();
  });
});

describe("tools", () => {
  it("shows the coming-soon panel for a tool that is not ready and goes back to Blur", async () => {
    mount();
    fireEvent.click(button(/Remove object/));
    expect(screen.getByText("Remove object is coming soon")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /Apply edits|Blur video/ })).toBeNull();
    fireEvent.click(button("Go to Blur"));
    expect(screen.getByRole("radiogroup", { name: "Face treatment" })).toBeInTheDocument();
  });
});
