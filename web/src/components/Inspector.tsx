import { useEffect, useLayoutEffect, useRef } from "react";
import { applyLabel } from "../logic/edits";
import { MAX_AREAS } from "../logic/areas";
import { formatTime } from "../logic/time";
import { endFieldValue, endMin, startMax } from "../logic/trim";
import { CROPS, TREATMENTS, toolById } from "../tables";
import type { Crop } from "../types";
import { usePage } from "../usePage";
import { Icon } from "./Icon";

export function Inspector() {
  const { page, s } = usePage();
  const tool = toolById(s.tool);
  return (
    <aside className="inspector" aria-label="Tool settings">
      <div className="inspector-heading">
        <span className="inspector-icon">
          <Icon name={tool.icon} />
        </span>
        <div>
          <div className="inspector-title">{tool.label}</div>
          <div className="inspector-tagline">{tool.tagline}</div>
        </div>
      </div>
      <div className="inspector-content">
        {!tool.ready ? (
          <ComingSoon label={tool.label} onBack={() => page.set({ tool: "blur" })} />
        ) : (
          <>
            {s.tool === "blur" ? <BlurSettings /> : <EditSettings />}
            {s.file && <ClipDetails />}
          </>
        )}
      </div>
      {tool.ready && <BottomPanel />}
    </aside>
  );
}

function ComingSoon({ label, onBack }: { label: string; onBack: () => void }) {
  return (
    <div className="coming-soon">
      <span className="coming-soon-tile">
        <Icon name="sparkle" size={24} />
      </span>
      <h3>{label} is coming soon</h3>
      <p>We're building this tool next. In the meantime, use Blur to protect faces and sensitive areas in your video.</p>
      <button type="button" className="button" onClick={onBack}>
        Go to Blur
      </button>
    </div>
  );
}

function BlurSettings() {
  const { page, s, d } = usePage();
  const canAdd = !d.busy && d.cropRect !== null && !s.previewFailed && s.areas.length < MAX_AREAS;
  return (
    <>
      <section className="inspector-section">
        <h4 className="section-heading">Blur Style</h4>
        <div className="treatments" role="radiogroup" aria-label="Face treatment">
          {TREATMENTS.map((t) => (
            <label key={t.id} className={s.mode === t.id ? "treatment selected" : "treatment"}>
              <img className="treatment-sample" src={t.sample} alt="" width={36} height={36} />
              <span className="treatment-title">{t.title}</span>
              <input
                type="radio"
                className="radio-dot"
                name="treatment"
                value={t.id}
                checked={s.mode === t.id}
                disabled={d.busy}
                onChange={() => page.setMode(t.id)}
              />
            </label>
          ))}
        </div>
      </section>
      <section className="inspector-section">
        <h4 className="section-heading">Detection</h4>
        <label className="switch-row">
          <span>Automatically detect faces</span>
          <input
            type="checkbox"
            role="switch"
            className="switch"
            checked={s.detectFaces}
            disabled={d.busy}
            onChange={(e) => page.setDetectFaces(e.currentTarget.checked)}
          />
        </label>
        <button type="button" className="button wide" disabled={!canAdd} onClick={page.addArea}>
          <Icon name="plus" size={18} />
          Add blur area
        </button>
      </section>
      {s.areas.length > 0 && <AreaEditor />}
    </>
  );
}

function AreaEditor() {
  const { page, s, d } = usePage();
  return (
    <section className="area-editor">
      <h4 className="section-heading">Selected areas</h4>
      <ul className="area-chips">
        {s.areas.map((area, i) => (
          <li key={i} className={i === s.activeIndex ? "area-chip active" : "area-chip"}>
            <button
              type="button"
              className="chip-select"
              aria-pressed={i === s.activeIndex}
              disabled={d.busy}
              onClick={() => page.selectArea(i)}
            >
              {area.shape === "circle" ? "○" : "□"} {i + 1}
            </button>
            <button
              type="button"
              className="chip-remove"
              aria-label={`Remove area ${i + 1}`}
              title={`Remove area ${i + 1}`}
              disabled={d.busy}
              onClick={() => page.deleteArea(i)}
            >
              <Icon name="close" size={12} />
            </button>
          </li>
        ))}
      </ul>
      {d.activeArea && d.cropRect && (
        <>
          <h4 className="section-heading">Shape</h4>
          <div className="segmented wide" role="group" aria-label="Area shape">
            {(["circle", "square"] as const).map((shape) => (
              <button
                key={shape}
                type="button"
                aria-pressed={d.activeArea?.shape === shape}
                disabled={d.busy}
                onClick={() => page.setAreaShape(shape)}
              >
                {shape === "circle" ? "Circle" : "Square"}
              </button>
            ))}
          </div>
          <button
            type="button"
            className={s.drawing ? "button wide draw-toggle on" : "button wide draw-toggle"}
            aria-pressed={s.drawing}
            disabled={d.busy}
            onClick={page.toggleDrawing}
          >
            {s.drawing ? "Drag on the preview…" : "Clear"}
          </button>
        </>
      )}
    </section>
  );
}

function EditSettings() {
  const { page, s, d } = usePage();
  const video = s.file?.kind === "video";
  const known = s.originalDuration > 0;
  const trimOff = d.busy || !known;
  const setHereOff = d.busy || !known || s.view !== "original";
  return (
    <>
      <section className="inspector-section">
        <h4 className="section-heading">Crop</h4>
        <select
          className="select wide"
          aria-label="Crop aspect ratio"
          value={s.crop}
          disabled={d.busy || !s.mediaSize || s.previewFailed}
          onChange={(e) => page.setCrop(e.currentTarget.value as Crop)}
        >
          {CROPS.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
        <p className="note">Set framing before adding manual blur areas.</p>
      </section>
      {video && (
        <>
          <section className="inspector-section">
            <h4 className="section-heading">Trim clip</h4>
            <div className="trim-fields">
              <label>
                <span>Start (seconds)</span>
                <TrimField
                  label="Trim start seconds"
                  min={0}
                  max={startMax(s.trimEnd, s.originalDuration)}
                  value={s.trimStart}
                  disabled={trimOff}
                  commit={page.setTrimStart}
                  current={() => page.get().trimStart}
                />
              </label>
              <label>
                <span>End (seconds)</span>
                <TrimField
                  label="Trim end seconds"
                  min={endMin(s.trimStart)}
                  max={s.originalDuration}
                  value={endFieldValue(s.trimEnd, s.originalDuration)}
                  disabled={trimOff}
                  commit={page.setTrimEnd}
                  current={() => endFieldValue(page.get().trimEnd, page.get().originalDuration)}
                />
              </label>
            </div>
            <div className="trim-buttons">
              <button type="button" className="button" disabled={setHereOff} onClick={() => page.setTrimStart(s.currentTime)}>
                Set start here
              </button>
              <button type="button" className="button" disabled={setHereOff} onClick={() => page.setTrimEnd(s.currentTime)}>
                Set end here
              </button>
            </div>
            <p className="note">
              Keep {formatTime(s.trimStart)}–{formatTime(s.trimEnd ?? s.originalDuration)}
            </p>
          </section>
          <section className="inspector-section">
            <h4 className="section-heading">Audio</h4>
            <label className="check-row">
              <input
                type="checkbox"
                checked={s.keepAudio}
                disabled={d.busy}
                onChange={(e) => page.setKeepAudio(e.currentTarget.checked)}
              />
              Keep original audio
            </label>
          </section>
          <section className="inspector-section">
            <h4 className="section-heading">AI tools</h4>
            <label className="check-row">
              <input
                type="checkbox"
                checked={s.removeSilences}
                disabled={d.busy}
                onChange={(e) => page.setRemoveSilences(e.currentTarget.checked)}
              />
              Remove long silences
            </label>
            <p className="note">Shortens long quiet pauses. Review before exporting.</p>
          </section>
        </>
      )}
      <button type="button" className="button wide" disabled={d.busy || !s.file} onClick={page.resetEdits}>
        Reset edits
      </button>
    </>
  );
}

interface TrimFieldProps {
  label: string;
  min: number;
  max: number;
  value: number;
  disabled: boolean;
  commit: (value: number) => void;
  /** The field's value as the page holds it now, read right after a commit. */
  current: () => number;
}

/**
 * A seconds field that takes its value when committed (Enter, leaving the field, the
 * spinner or arrow keys, which fire "change"), not on every keystroke: clamping "1" on
 * the way to "10" would make "10" impossible to type. It then shows the clamped value.
 */
function TrimField({ label, min, max, value, disabled, commit, current }: TrimFieldProps) {
  const ref = useRef<HTMLInputElement>(null);
  const latest = useRef({ commit, current });
  latest.current = { commit, current };

  useLayoutEffect(() => {
    if (ref.current) ref.current.value = String(value);
  }, [value]);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    // A field left as it was changes nothing, not even the view: leaving it or Enter take only
    // what was typed since the last commit ("change" says by itself that the value changed).
    let edited = false;
    const onInput = () => {
      edited = true;
    };
    const take = (e: Event) => {
      const text = el.value.trim();
      const typed = Number(text);
      if ((edited || e.type === "change") && text !== "" && Number.isFinite(typed)) latest.current.commit(typed);
      edited = false;
      // Shows the value kept, also when the clamp gave the one there was before.
      el.value = String(latest.current.current());
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Enter") take(e);
    };
    el.addEventListener("input", onInput);
    el.addEventListener("change", take);
    el.addEventListener("blur", take);
    el.addEventListener("keydown", onKey);
    return () => {
      el.removeEventListener("input", onInput);
      el.removeEventListener("change", take);
      el.removeEventListener("blur", take);
      el.removeEventListener("keydown", onKey);
    };
  }, []);

  return (
    <input
      ref={ref}
      type="number"
      aria-label={label}
      min={min}
      max={max}
      step={0.01}
      defaultValue={value}
      disabled={disabled}
    />
  );
}

function ClipDetails() {
  const { s, d } = usePage();
  const video = s.file?.kind === "video";
  const resolution = d.cropRect ? `${d.cropRect.width} × ${d.cropRect.height}` : s.resolutionText || "—";
  return (
    <section className="inspector-section clip-details">
      <h4 className="section-heading">Clip details</h4>
      <dl>
        <div>
          <dt>Resolution</dt>
          <dd>{resolution}</dd>
        </div>
        <div>
          <dt>Audio</dt>
          <dd>{video ? (s.keepAudio ? "Kept when present" : "Muted") : "—"}</dd>
        </div>
        <div>
          <dt>Export</dt>
          <dd>{video ? "MP4 · H.264" : "PNG"}</dd>
        </div>
      </dl>
    </section>
  );
}

function BottomPanel() {
  const { page, s, d } = usePage();
  const signedIn = s.status.signedIn;
  const canApply = !d.busy && signedIn && s.file !== null && s.status.workerReady;
  const label = applyLabel({
    action: s.action,
    running: s.status.running,
    signedIn,
    file: s.file,
    resultCurrent: d.resultCurrent,
    resultKey: s.resultKey,
    detectFaces: s.detectFaces,
    areaCount: s.areas.length,
  });
  const canAddMore = !d.busy && d.cropRect !== null && !s.previewFailed;
  return (
    <div className="inspector-bottom">
      <ReviewNote />
      <button type="button" className="apply-button" disabled={!canApply} onClick={() => void page.applyEdits()}>
        <Icon name="blur" size={18} />
        {label}
      </button>
      {d.resultCurrent && (
        <button type="button" className="button wide" disabled={!canAddMore} onClick={page.addArea}>
          Missed a spot? Add blur
        </button>
      )}
      {s.status.hasResult && signedIn && (
        <button type="button" className="button wide" disabled={d.busy} onClick={() => void page.importFile()}>
          <Icon name="plus" size={18} />
          Try another video
        </button>
      )}
      <p className="local-note">
        <Icon name="lock" size={14} />
        Processed on this computer
      </p>
      {!s.status.workerReady && <p className="note warn">Local engine unavailable in this build.</p>}
    </div>
  );
}

function ReviewNote() {
  const { s, d } = usePage();
  if (d.resultCurrent) {
    const detail = d.activeArea
      ? "Check the selected area before exporting."
      : s.status.phase.startsWith("No faces")
        ? "No faces detected — check carefully."
        : "Check for any missed faces before exporting.";
    return (
      <div className="review-note">
        <Icon name="check" size={18} />
        <div>
          <strong>Ready for a closer look</strong>
          <span>{detail}</span>
        </div>
      </div>
    );
  }
  if (!s.status.signedIn) return <p className="note">Sign in to start your next edit.</p>;
  if (!s.file) return <p className="note">Import a video or photo to get started.</p>;
  return null;
}
