// The page's whole state and every flow that changes it. Components read the
// state through usePage() and call the flows; nothing here renders.
import type { Api } from "./api";
import { errorText } from "./api";
import { MAX_AREAS, newArea, removeArea } from "./logic/areas";
import { cropBox, storedVideoSize } from "./logic/crop";
import { buildEdits, isResultCurrent, settingsKey } from "./logic/edits";
import { clampEnd, clampStart } from "./logic/trim";
import type {
  Account,
  ActionName,
  Crop,
  Edits,
  Mode,
  Rect,
  Region,
  SelectedFile,
  Shape,
  Size,
  Status,
  ToolId,
  UpdateInfo,
  View,
} from "./types";

export const POLL_MS = 1000;
export const UPDATE_CHECK_MS = 21_600_000;

export const TEXT = {
  offline: "Open Sablo Desktop to use the editor.",
  continueSignIn: "Continue in your browser to sign in with Sablo.",
  exportSaved: (path: string) => `Export saved to ${path}`,
  review: "Ready to review. Check the full video for missed faces before exporting.",
  updateReady: "A new Sablo update is ready.",
  upToDate: "Sablo is up to date.",
  cannotPlay: "This format cannot play here. You can still process and export the file.",
};

/**
 * A play() that pause() or a new source cut short rejects with AbortError (this web view
 * may leave the promise pending until then); only other rejections mean it cannot play.
 */
function interruptedPlay(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

/** A frame of the element as this web view hands it out, or null before there is one. */
function frameSize(el: HTMLVideoElement): Size | null {
  if (typeof VideoFrame !== "function") return null;
  try {
    const frame = new VideoFrame(el);
    const size = { width: frame.visibleRect?.width ?? frame.codedWidth, height: frame.visibleRect?.height ?? frame.codedHeight };
    frame.close();
    return size;
  } catch {
    return null;
  }
}

/**
 * The input's sizes: the stored one the worker cuts, and the one it is shown at. The stored one
 * comes from the file's header when the desktop could read it; only without it is it guessed
 * from a frame of the element (`withFrame`, once its first frame is there). The shown size is the
 * first one the web view reports: a stream that changes its size on the way is worked, and so
 * shown, at its first size.
 */
function videoSizes(el: HTMLVideoElement, withFrame: boolean, file: SelectedFile | null, shown: Size | null) {
  const reported = { width: el.videoWidth, height: el.videoHeight };
  const stored = file?.width && file.height ? { width: file.width, height: file.height } : null;
  const shownSize = stored && shown && shown.width > 0 && shown.height > 0 ? shown : reported;
  const mediaSize = stored ?? storedVideoSize(reported, withFrame ? frameSize(el) : null);
  return { shownSize, mediaSize, resolutionText: `${mediaSize.width} × ${mediaSize.height}` };
}

function sameSize(a: Size | null, b: Size): boolean {
  return a !== null && a.width === b.width && a.height === b.height;
}

export interface PageState {
  status: Status;
  file: SelectedFile | null;
  mode: Mode;
  areas: Region[];
  activeIndex: number;
  detectFaces: boolean;
  crop: Crop;
  trimStart: number;
  trimEnd: number | null;
  removeSilences: boolean;
  keepAudio: boolean;
  update: UpdateInfo | null;
  updateDialogOpen: boolean;
  account: Account | null;
  savedPath: string | null;
  settingsOpen: boolean;
  tool: ToolId;
  stageSize: Size;
  loadedDuration: number;
  drawing: boolean;
  mediaSize: Size | null;
  /** The size the web view shows the input at; differs from mediaSize for non-square pixels. */
  shownSize: Size | null;
  /** The displayed media has loaded since its URL last changed: what is shown is that media. */
  displayedReady: boolean;
  resultKey: string | null;
  action: ActionName;
  toast: string;
  view: View;
  originalDuration: number;
  currentTime: number;
  playing: boolean;
  previewMuted: boolean;
  playbackRate: number;
  resolutionText: string;
  previewFailed: boolean;
  resumeTime: number;
  filmstrip: string | null;
}

const EDITS_RESET = {
  areas: [] as Region[],
  activeIndex: 0,
  detectFaces: true,
  crop: "original" as Crop,
  trimStart: 0,
  trimEnd: null,
  removeSilences: false,
  keepAudio: true,
} satisfies Partial<PageState>;

// What belongs to one signed-in session and is forgotten when it ends.
const SESSION_RESET = {
  ...EDITS_RESET,
  file: null,
  resultKey: null,
  mediaSize: null,
  shownSize: null,
  drawing: false,
  resolutionText: "",
  savedPath: null,
  originalDuration: 0,
  currentTime: 0,
  account: null,
  // Not in the list above, but still the imported file's: none of it outlives the session.
  filmstrip: null,
  loadedDuration: 0,
  resumeTime: 0,
} satisfies Partial<PageState>;

export function initialState(): PageState {
  return {
    status: {
      signedIn: false,
      running: false,
      progress: 0,
      phase: "Ready",
      hasResult: false,
      workerReady: false,
      resultPreview: null,
    },
    mode: "blur",
    update: null,
    updateDialogOpen: false,
    settingsOpen: false,
    tool: "blur",
    stageSize: { width: 1, height: 1 },
    action: "",
    toast: "",
    view: "original",
    playing: false,
    previewMuted: false,
    playbackRate: 1,
    previewFailed: false,
    displayedReady: false,
    ...SESSION_RESET,
  };
}

export interface Derived {
  busy: boolean;
  edits: Edits;
  key: string;
  resultCurrent: boolean;
  cropRect: Rect | null;
  displayedId: string | null;
  displayedUrl: string | null;
  inputUrl: string | null;
  displayedDuration: number;
  activeArea: Region | null;
}

export function derive(s: PageState, mediaUrl: (id: string) => string): Derived {
  const edits = buildEdits(s);
  const key = settingsKey(s.mode, edits);
  const displayedId = s.view === "result" ? s.status.resultPreview : (s.file?.preview ?? null);
  return {
    busy: s.action !== "" || s.status.running,
    edits,
    key,
    resultCurrent: isResultCurrent(s.status, s.resultKey, key),
    cropRect: s.mediaSize ? cropBox(s.mediaSize, s.crop) : null,
    displayedId,
    displayedUrl: displayedId ? mediaUrl(displayedId) : null,
    inputUrl: s.file ? mediaUrl(s.file.preview) : null,
    displayedDuration: s.view === "result" ? s.loadedDuration : s.originalDuration,
    activeArea: s.areas[s.activeIndex] ?? null,
  };
}

export type Page = ReturnType<typeof createPage>;

export function createPage(api: Api) {
  let state = initialState();
  const listeners = new Set<() => void>();
  let video: HTMLVideoElement | null = null;
  let alive = false;
  let session = 0; // bumped on every change of signedIn; stale account replies are dropped

  const get = (): PageState => state;
  const derived = (): Derived => derive(state, api.mediaUrl);

  function set(patch: Partial<PageState>): void {
    const before = state;
    let next = { ...state, ...patch };
    // What was learned from the media shown before is not this one's: a photo after a video
    // has no length.
    if (derive(next, api.mediaUrl).displayedUrl !== derive(before, api.mediaUrl).displayedUrl)
      next = { ...next, previewFailed: false, playing: false, displayedReady: false, loadedDuration: 0 };
    if (next.status.signedIn !== before.status.signedIn) next = sessionChanged(next);
    state = next;
    for (const listener of listeners) listener();
  }

  function sessionChanged(next: PageState): PageState {
    const mine = ++session;
    if (!next.status.signedIn) return { ...next, ...SESSION_RESET };
    api.account().then(
      (account) => {
        if (alive && mine === session) set({ account });
      },
      () => {},
    );
    return next;
  }

  function subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  // Commands and timers

  async function refreshStatus(): Promise<void> {
    const status = await api.status();
    if (alive) set({ status });
  }

  function poll(): void {
    refreshStatus().catch(() => {
      if (alive) set({ toast: TEXT.offline });
    });
  }

  function periodicUpdateCheck(): void {
    api.checkUpdate().then(
      (update) => {
        if (alive) set({ update });
      },
      () => {},
    );
  }

  /** Starts polling and update checks; the returned function stops them. */
  function start(): () => void {
    alive = true;
    poll();
    periodicUpdateCheck();
    const polling = setInterval(poll, POLL_MS);
    const checking = setInterval(periodicUpdateCheck, UPDATE_CHECK_MS);
    return () => {
      alive = false;
      clearInterval(polling);
      clearInterval(checking);
    };
  }

  async function runAction(name: ActionName, body: () => Promise<void>): Promise<void> {
    set({ action: name, toast: "" });
    try {
      await body();
    } catch (error) {
      set({ toast: errorText(error) });
    } finally {
      set({ action: "" });
      await refreshStatus().catch(() => {});
    }
  }

  // Media

  function attachVideo(element: HTMLVideoElement | null): void {
    video = element;
  }

  function pauseVideo(): void {
    if (video && !video.paused) video.pause();
  }

  function switchView(view: View): void {
    const resumeTime = view === state.view ? state.currentTime : 0;
    pauseVideo();
    set({ resumeTime, view });
  }

  /** Every edit control moves back to the original view before it changes anything. */
  function edit(patch: Partial<PageState>): void {
    switchView("original");
    set(patch);
  }

  function videoMetadataLoaded(el: HTMLVideoElement): void {
    const duration = Number.isFinite(el.duration) ? el.duration : 0;
    const patch: Partial<PageState> = { loadedDuration: duration };
    if (state.view === "original") {
      patch.originalDuration = duration;
      Object.assign(patch, videoSizes(el, false, state.file, state.shownSize));
    }
    set(patch);
    el.currentTime = Math.min(state.resumeTime, duration);
    el.playbackRate = state.playbackRate;
  }

  /**
   * The first frame is there, or the frame size changed: the stored size can now be read from
   * it. A busy web view may report metadata and the first frame at 0 × 0 and the size only in
   * the resize that follows.
   */
  function videoDataLoaded(el: HTMLVideoElement): void {
    if (!state.displayedReady && el.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA) set({ displayedReady: true });
    if (state.view !== "original" || el.videoWidth <= 0) return;
    const sizes = videoSizes(el, true, state.file, state.shownSize);
    if (!sameSize(state.mediaSize, sizes.mediaSize) || !sameSize(state.shownSize, sizes.shownSize)) set(sizes);
  }

  function pictureLoaded(img: HTMLImageElement): void {
    if (!state.displayedReady) set({ displayedReady: true });
    if (state.view !== "original") return;
    const size = { width: img.naturalWidth, height: img.naturalHeight };
    set({ resolutionText: `${size.width} × ${size.height}`, mediaSize: size, shownSize: size });
  }

  function timeUpdated(el: HTMLVideoElement): void {
    set({ currentTime: el.currentTime });
    if (state.view === "original" && state.trimEnd !== null && el.currentTime >= state.trimEnd && !el.paused)
      el.pause();
  }

  function togglePlay(): void {
    const el = video;
    if (!el || state.file?.kind !== "video") return;
    if (!el.paused) {
      el.pause();
      return;
    }
    if (state.view === "original") {
      const end = state.trimEnd ?? state.originalDuration;
      if (el.currentTime < state.trimStart || el.currentTime >= end) el.currentTime = state.trimStart;
    }
    // Called within the click, so the web view counts it as the user's own start.
    const refused = (error: unknown) => {
      if (!interruptedPlay(error)) set({ toast: TEXT.cannotPlay });
    };
    try {
      el.play()?.catch(refused);
    } catch (error) {
      refused(error);
    }
  }

  function playStarted(el: HTMLVideoElement): void {
    set({ playing: true });
    watchTrimEnd(el);
  }

  // timeupdate comes about every 250 ms, so the trim end is also checked on every
  // frame the web view presents (each animation frame where it cannot tell).
  let watching = 0;
  function watchTrimEnd(el: HTMLVideoElement): void {
    const mine = ++watching;
    const check = () => {
      if (mine !== watching || el.paused || el !== video) return;
      const end = state.view === "original" ? state.trimEnd : null;
      if (end !== null && el.currentTime >= end) {
        el.pause();
        set({ currentTime: el.currentTime });
        return;
      }
      next();
    };
    const next = () => {
      if (typeof el.requestVideoFrameCallback === "function") el.requestVideoFrameCallback(check);
      else requestAnimationFrame(check);
    };
    next();
  }

  function seek(time: number): void {
    if (video) video.currentTime = time;
    set({ currentTime: time });
  }

  function setPlaybackRate(rate: number): void {
    if (video) video.playbackRate = rate;
    set({ playbackRate: rate });
  }

  // Flows

  const importFile = () =>
    runAction("import", async () => {
      const file = await api.selectInput();
      if (!file) return;
      pauseVideo();
      set({
        file,
        ...EDITS_RESET,
        drawing: false,
        mediaSize: null,
        shownSize: null,
        view: "original",
        resultKey: null,
        savedPath: null,
        originalDuration: 0,
        currentTime: 0,
        resumeTime: 0,
        resolutionText: "",
        previewFailed: false,
      });
      await refreshStatus();
    });

  const applyEdits = () => {
    const { mode } = state;
    const { edits, key } = derived();
    return runAction("process", async () => {
      pauseVideo();
      set({ toast: "", view: "original", resultKey: null, savedPath: null });
      await api.runTask(mode, edits);
      await refreshStatus();
      set({ resultKey: key, resumeTime: 0, currentTime: 0, view: "result" });
      set({ toast: TEXT.review });
    });
  };

  const exportResult = () =>
    runAction("export", async () => {
      const path = await api.saveResult();
      if (path) set({ savedPath: path, toast: TEXT.exportSaved(path) });
    });

  const openSaved = () => {
    api.openSavedResult().catch(() => {});
  };

  const signIn = async () => {
    set({ toast: TEXT.continueSignIn });
    await api.signIn();
    set({ toast: "" });
  };

  /** The connection pill: signs out when signed in, else signs in through the browser. */
  const togglePill = () =>
    runAction("account", async () => {
      if (state.status.signedIn) {
        await api.signOut();
        set({ toast: "" });
      } else await signIn();
    });

  const signInFromStage = () => runAction("account", signIn);

  const accountFromSettings = () =>
    runAction("account", async () => {
      await (state.status.signedIn ? api.signOut() : api.signIn());
      set({ settingsOpen: false });
    });

  const cancelProcessing = () => {
    api.cancelTask().catch((error) => set({ toast: errorText(error) }));
  };

  const updateRow = () => {
    if (state.update) {
      set({ settingsOpen: false, updateDialogOpen: true });
      return Promise.resolve();
    }
    return runAction("update-check", async () => {
      const update = await api.checkUpdate();
      set({ update, toast: update ? TEXT.updateReady : TEXT.upToDate });
    });
  };

  const installUpdate = () => {
    set({ updateDialogOpen: false });
    return runAction("update", () => api.installUpdate());
  };

  const openSupport = () => {
    api.openSupport().catch(() => {});
  };

  // Edit controls

  const setMode = (mode: Mode) => edit({ mode });
  const setDetectFaces = (detectFaces: boolean) => edit({ detectFaces });
  const setKeepAudio = (keepAudio: boolean) => edit({ keepAudio });
  const setRemoveSilences = (removeSilences: boolean) => edit({ removeSilences });
  const resetEdits = () => edit({ ...EDITS_RESET, drawing: false });
  const setCrop = (crop: Crop) => edit({ crop, areas: [], activeIndex: 0, drawing: false });
  const selectArea = (activeIndex: number) => edit({ activeIndex });
  const toggleDrawing = () => edit({ drawing: !state.drawing });

  function addArea(): void {
    const crop = derived().cropRect;
    if (!crop || state.areas.length >= MAX_AREAS) return;
    const areas = [...state.areas, newArea(crop)];
    edit({ areas, activeIndex: areas.length - 1, tool: "blur" });
  }

  function deleteArea(index: number): void {
    const out = removeArea(state.areas, state.activeIndex, index);
    edit({ areas: out.areas, activeIndex: out.active, drawing: false });
  }

  function setAreaShape(shape: Shape): void {
    const current = state.areas[state.activeIndex];
    if (current) edit({ areas: replaceActive({ ...current, shape }) });
  }

  /** The overlay's new value for the active area (a drag or a nudge). */
  function changeActiveArea(area: Region): void {
    set({ areas: replaceActive(area) });
  }

  function replaceActive(area: Region): Region[] {
    return state.areas.map((a, i) => (i === state.activeIndex ? area : a));
  }

  function setTrimStart(value: number): void {
    const start = clampStart(value, state.trimEnd, state.originalDuration);
    if (start !== null) edit({ trimStart: start });
  }

  function setTrimEnd(value: number): void {
    const end = clampEnd(value, state.trimStart, state.originalDuration);
    if (end !== null) edit({ trimEnd: end });
  }

  return {
    get,
    set,
    derived,
    subscribe,
    start,
    mediaUrl: api.mediaUrl,
    attachVideo,
    pauseVideo,
    switchView,
    videoMetadataLoaded,
    videoDataLoaded,
    pictureLoaded,
    timeUpdated,
    togglePlay,
    playStarted,
    seek,
    setPlaybackRate,
    importFile,
    applyEdits,
    exportResult,
    openSaved,
    togglePill,
    signInFromStage,
    accountFromSettings,
    cancelProcessing,
    updateRow,
    installUpdate,
    openSupport,
    setMode,
    setDetectFaces,
    setKeepAudio,
    setRemoveSilences,
    resetEdits,
    setCrop,
    selectArea,
    toggleDrawing,
    addArea,
    deleteArea,
    setAreaShape,
    changeActiveArea,
    setTrimStart,
    setTrimEnd,
  };
}
