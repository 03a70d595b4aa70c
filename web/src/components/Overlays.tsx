import { useEffect, useRef } from "react";
import { useModalFocus } from "../useModalFocus";
import { usePage } from "../usePage";
import { Icon } from "./Icon";

export function Toast() {
  const { page, s } = usePage();
  if (!s.toast) return null;
  return (
    <div className="toast-message" role="status">
      <span className="toast-text">{s.toast}</span>
      <button type="button" className="toast-dismiss" aria-label="Dismiss" onClick={() => page.set({ toast: "" })}>
        <Icon name="close" size={12} />
      </button>
    </div>
  );
}

/** Calls `close` when Escape is pressed anywhere while `open` holds. */
function useEscape(open: boolean, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") latest.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);
}

export function SettingsPopover() {
  const { page, s, d } = usePage();
  const boxRef = useRef<HTMLDivElement>(null);
  // Opening starts on the update row: the account row signs out with one key.
  const updateRef = useRef<HTMLButtonElement>(null);
  useEscape(s.settingsOpen, () => page.set({ settingsOpen: false }));
  useModalFocus(s.settingsOpen, boxRef, updateRef);
  if (!s.settingsOpen) return null;
  const signedIn = s.status.signedIn;
  return (
    <div className="scrim" data-testid="settings-scrim" onClick={() => page.set({ settingsOpen: false })}>
      <div
        ref={boxRef}
        className="settings-popover"
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label="Settings"
        onClick={(e) => e.stopPropagation()}
      >
        <button type="button" className="settings-row" disabled={d.busy} onClick={() => void page.accountFromSettings()}>
          <Icon name="user" size={18} />
          {signedIn ? (
            <>
              <span className="row-text">{s.account?.name || "Profile"}</span>
              <span className="row-aside">Sign out</span>
            </>
          ) : (
            <span className="row-text">Sign in</span>
          )}
        </button>
        <button
          ref={updateRef}
          type="button"
          className="settings-row"
          disabled={d.busy}
          onClick={() => void page.updateRow()}
        >
          <Icon name="refresh" size={18} />
          {s.update ? (
            <>
              <span className="row-text">Update to {s.update.version}</span>
              <span className="badge new">New</span>
            </>
          ) : (
            <span className="row-text">Check for updates</span>
          )}
        </button>
        <button type="button" className="settings-row" onClick={page.openSupport}>
          <Icon name="help" size={18} />
          <span className="row-text">Help &amp; support</span>
        </button>
      </div>
    </div>
  );
}

export function UpdateDialog() {
  const { page, s, d } = usePage();
  const laterRef = useRef<HTMLButtonElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const open = s.updateDialogOpen && s.update !== null;
  useEscape(open, () => page.set({ updateDialogOpen: false }));
  useModalFocus(open, boxRef, laterRef);
  if (!open || !s.update) return null;
  return (
    <div className="dialog-backdrop">
      <div
        ref={boxRef}
        className="update-dialog"
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-title"
      >
        <h2 id="update-title">Update Sablo to {s.update.version}?</h2>
        <p>Your saved files stay unchanged. Export your current result first; Sablo will restart after the update.</p>
        {s.update.notes !== "" && <div className="release-notes">{s.update.notes}</div>}
        <div className="dialog-buttons">
          <button
            ref={laterRef}
            type="button"
            className="button"
            disabled={d.busy}
            onClick={() => page.set({ updateDialogOpen: false })}
          >
            Later
          </button>
          <button type="button" className="button primary" disabled={d.busy} onClick={() => void page.installUpdate()}>
            Update &amp; restart
          </button>
        </div>
      </div>
    </div>
  );
}
