import { useCallback, useEffect, useRef, useState } from "react";
import { previewFit } from "../logic/crop";
import { usePlaced } from "../usePlaced";
import { usePage } from "../usePage";
import { useStillFrame } from "../useStillFrame";
import { AreaOverlay } from "./AreaOverlay";
import { Icon } from "./Icon";
import { ProcessingOverlay } from "./ProcessingOverlay";

export function Stage() {
  const { page, s } = usePage();
  const stageRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = stageRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(([entry]) => {
      const { width, height } = entry.contentRect;
      if (width > 0 && height > 0) page.set({ stageSize: { width, height } });
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [page]);

  return (
    <div ref={stageRef} className={s.file ? "stage" : "stage empty"}>
      {s.file ? <MediaFrame /> : <EmptyStage />}
      {s.status.running && <ProcessingOverlay />}
    </div>
  );
}

function EmptyStage() {
  const { page, s, d } = usePage();
  const signedIn = s.status.signedIn;
  return (
    <div className="empty-state">
      <div className="empty-tile">
        <Icon name="film" size={40} />
      </div>
      <h2>{signedIn ? "Start with your video" : "Your next edit starts here"}</h2>
      <p>{signedIn ? "Import a clip. Blur what you choose." : "Sign in with your Sablo account to get started."}</p>
      {signedIn ? (
        <button type="button" className="empty-button" disabled={d.busy} onClick={() => void page.importFile()}>
          <Icon name="plus" size={18} />
          Import video
        </button>
      ) : (
        <button type="button" className="empty-button" disabled={d.busy} onClick={() => void page.signInFromStage()}>
          <Icon name="user" size={18} />
          {s.action === "account" ? "Continue in your browser…" : "Sign in with Sablo"}
        </button>
      )}
      <span className="empty-hint">
        {signedIn ? "MP4, MOV, MKV · or a JPG / PNG photo" : "Your photos and videos stay on this computer."}
      </span>
    </div>
  );
}

function MediaFrame() {
  const { page, s, d } = usePage();
  const fit = previewFit(s.stageSize, s.mediaSize, d.cropRect, s.view, s.shownSize);
  const frameRef = usePlaced<HTMLDivElement>(fit.frame);
  const mediaRef = usePlaced<HTMLVideoElement & HTMLImageElement>(fit.media);
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);
  const [canvas, setCanvas] = useState<HTMLCanvasElement | null>(null);
  const result = s.view === "result";
  const url = d.displayedUrl ?? undefined;
  const live = useStillFrame(video, canvas, url, fit.media);
  const stillRef = usePlaced<HTMLCanvasElement>(fit.media);
  const showOverlay =
    d.activeArea !== null && d.cropRect !== null && !s.previewFailed && !result && s.tool === "blur";

  // Stable, so that the elements are handed over once and not on every render.
  const attach = useCallback(
    (el: HTMLVideoElement | null) => {
      (mediaRef as { current: HTMLVideoElement | null }).current = el;
      setVideo(el);
      page.attachVideo(el);
    },
    [page, mediaRef],
  );
  const placeStill = useCallback(
    (el: HTMLCanvasElement | null) => {
      (stillRef as { current: HTMLCanvasElement | null }).current = el;
      setCanvas(el);
    },
    [stillRef],
  );
  const isVideo = s.file?.kind === "video";

  return (
    <>
      <div ref={frameRef} className={isVideo && !live ? "media-frame still" : "media-frame"}>
        {isVideo ? (
          <video
            ref={attach}
            className="media"
            src={url}
            crossOrigin="anonymous"
            preload="metadata"
            playsInline
            muted={s.previewMuted}
            aria-label={`${result ? "Blurred" : "Original"} video preview`}
            onClick={page.togglePlay}
            onLoadedMetadata={(e) => page.videoMetadataLoaded(e.currentTarget)}
            onLoadedData={(e) => page.videoDataLoaded(e.currentTarget)}
            onResize={(e) => page.videoDataLoaded(e.currentTarget)}
            onTimeUpdate={(e) => page.timeUpdated(e.currentTarget)}
            onPlay={(e) => page.playStarted(e.currentTarget)}
            onPause={() => page.set({ playing: false })}
            onEnded={() => page.set({ playing: false })}
            onError={() => page.set({ previewFailed: true })}
          />
        ) : (
          <img
            ref={mediaRef}
            // Until the result has loaded the element still draws the original, under the
            // "Blurred preview" tag.
            className={result && !s.displayedReady ? "media pending" : "media"}
            src={url}
            alt={`${result ? "Blurred" : "Original"} selected photo`}
            onLoad={(e) => page.pictureLoaded(e.currentTarget)}
            onError={() => page.set({ previewFailed: true })}
          />
        )}
        {isVideo && <canvas ref={placeStill} className="media still-frame" aria-hidden="true" />}
        {showOverlay && d.activeArea && d.cropRect && (
          <AreaOverlay
            active={d.activeArea}
            crop={d.cropRect}
            areas={s.areas}
            activeIndex={s.activeIndex}
            busy={d.busy}
            drawing={s.drawing}
            onChange={page.changeActiveArea}
            onSelect={page.selectArea}
            onDragEnd={() => page.set({ drawing: false })}
            onEditStart={page.pauseVideo}
          />
        )}
      </div>
      {s.previewFailed && (
        <div className="preview-fallback">
          <Icon name="film" size={32} />
          <strong>Preview unavailable for this format</strong>
          <span>You can still blur this file and export it.</span>
        </div>
      )}
      <span className={result ? "preview-tag blurred" : "preview-tag"}>
        {result
          ? "Blurred preview"
          : `Original${s.resolutionText ? `_${s.resolutionText.replace(" × ", "x")}` : ""}`}
      </span>
    </>
  );
}
