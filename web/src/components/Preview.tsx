import { formatTime } from "../logic/time";
import { SPEEDS } from "../tables";
import { useStyleProperty } from "../usePlaced";
import { usePage } from "../usePage";
import { Icon } from "./Icon";
import { Toast } from "./Overlays";
import { Stage } from "./Stage";

export function PreviewColumn() {
  return (
    <section className="preview-workspace" aria-label="Video preview">
      <ViewerToolbar />
      <Stage />
      <Toast />
      <Transport />
      <Timeline />
    </section>
  );
}

function ViewerToolbar() {
  const { page, s, d } = usePage();
  return (
    <div className="viewer-toolbar">
      <div className="segmented" role="group" aria-label="Compare previews">
        <button
          type="button"
          aria-pressed={s.view === "original"}
          disabled={!s.file}
          onClick={() => page.switchView("original")}
        >
          <Icon name="eye" size={16} />
          Before
        </button>
        <button
          type="button"
          aria-pressed={s.view === "result"}
          disabled={!s.status.resultPreview || !d.resultCurrent}
          onClick={() => page.switchView("result")}
        >
          <Icon name="sparkle" size={16} />
          After
        </button>
      </div>
    </div>
  );
}

function Transport() {
  const { page, s, d } = usePage();
  const video = s.file?.kind === "video";
  const playable = video && !s.previewFailed;
  return (
    <div className="transport">
      <span className="time-code">
        {formatTime(s.currentTime)} <span className="muted">/ {formatTime(d.displayedDuration)}</span>
      </span>
      <div className="transport-buttons">
        <button
          type="button"
          className="round-button"
          aria-label="Back to start"
          title="Back to start"
          disabled={!playable}
          onClick={() => page.seek(0)}
        >
          <Icon name="back" size={18} />
        </button>
        <button
          type="button"
          className="round-button play"
          aria-label={s.playing ? "Pause" : "Play"}
          title={s.playing ? "Pause" : "Play"}
          disabled={!playable}
          onClick={page.togglePlay}
        >
          <Icon name={s.playing ? "pause" : "play"} size={18} />
        </button>
        <button
          type="button"
          className="round-button"
          aria-label={s.previewMuted ? "Unmute" : "Mute"}
          title={s.previewMuted ? "Unmute" : "Mute"}
          disabled={!video}
          onClick={() => page.set({ previewMuted: !s.previewMuted })}
        >
          <Icon name={s.previewMuted ? "mute" : "volume"} size={18} />
        </button>
      </div>
      <select
        className="speed-select"
        aria-label="Playback speed"
        disabled={!video}
        value={String(s.playbackRate)}
        onChange={(e) => page.setPlaybackRate(Number(e.currentTarget.value))}
      >
        {SPEEDS.map((speed) => (
          <option key={speed.value} value={String(speed.value)}>
            {speed.label}
          </option>
        ))}
      </select>
    </div>
  );
}

function Timeline() {
  const { page, s, d } = usePage();
  const duration = d.displayedDuration;
  const video = s.file?.kind === "video";
  const max = duration > 0 ? duration : 1;
  const playhead = duration > 0 ? Math.min(100, (s.currentTime / duration) * 100) : 0;
  const stripRef = useStyleProperty<HTMLDivElement>("background-image", s.filmstrip ? `url("${s.filmstrip}")` : "none");
  const headRef = useStyleProperty<HTMLDivElement>("left", `${playhead}%`);
  const caption = d.resultCurrent
    ? "Blur applied · ready to review"
    : d.activeArea
      ? "Selected area · full clip"
      : s.file
        ? "Face blur applies to the full clip"
        : "";
  return (
    <div className="timeline" aria-label="Clip timeline" role="group">
      <div className="timeline-title">Timeline</div>
      <div className="ruler">
        {[0, 0.25, 0.5, 0.75, 1].map((f) => (
          <span key={f}>{formatTime(duration * f)}</span>
        ))}
      </div>
      {s.file ? (
        <div key="track" ref={stripRef} className={video ? "track filled video" : "track filled picture"}>
          {duration > 0 && (
            <div ref={headRef} className="playhead" data-testid="playhead">
              <span className="playhead-dot" />
            </div>
          )}
          <input
            className="seek"
            type="range"
            aria-label="Seek through video"
            min={0}
            max={max}
            step={0.01}
            value={Math.min(s.currentTime, max)}
            disabled={!video || s.originalDuration <= 0 || s.previewFailed}
            onChange={(e) => page.seek(Number(e.currentTarget.value))}
          />
        </div>
      ) : (
        <div key="placeholder" className="track placeholder">
          <Icon name="film" size={18} />
          Your video will appear here
        </div>
      )}
      <div className="timeline-caption" aria-live="polite">
        {caption}
      </div>
    </div>
  );
}
