import { usePage } from "../usePage";

export function ProcessingOverlay() {
  const { page, s } = usePage();
  const percent = Math.round(s.status.progress);
  return (
    <div className="processing-overlay">
      <div className="processing-card" role="status">
        <span className="spinner" aria-hidden="true" />
        <span className="processing-percent">{percent}%</span>
        <span className="processing-phase">{s.status.phase}</span>
        <progress className="processing-bar" max={100} value={s.status.progress} aria-label="Face processing progress" />
        <button type="button" className="text-button" onClick={page.cancelProcessing}>
          Cancel processing
        </button>
      </div>
    </div>
  );
}
