import logo from "../assets/logo.png";
import { usePage } from "../usePage";
import { Icon } from "./Icon";

export function TopBar() {
  const { page, s, d } = usePage();
  const signedIn = s.status.signedIn;
  const pillText = signedIn ? "Connected" : s.action === "account" ? "Signing in…" : "Sign in";
  const fileNote = !s.file ? "No file imported" : d.resultCurrent ? "Blur applied" : "";
  return (
    <header className="topbar">
      <div className="topbar-start">
        <div className="brand">
          <img className="brand-logo" src={logo} alt="Sablo" width={28} height={28} />
          <span className="brand-name">Sablo</span>
        </div>
        <button
          type="button"
          className={signedIn ? "connection-pill connected" : "connection-pill"}
          title={signedIn ? "Sign out of Sablo" : "Sign in with your Sablo account"}
          disabled={d.busy}
          onClick={() => void page.togglePill()}
        >
          <span className="pill-dot" />
          {pillText}
        </button>
      </div>
      <div className="file-info">
        <span className="file-name">{s.file ? s.file.name : "Untitled project"}</span>
        {fileNote && <span className="file-note">{fileNote}</span>}
      </div>
      <div className="topbar-actions">
        {signedIn && (
          <button type="button" className="button" disabled={d.busy} onClick={() => void page.importFile()}>
            <Icon name="plus" size={18} />
            {s.file ? "Import another video" : "Import media"}
          </button>
        )}
        <button
          type="button"
          className="button primary"
          disabled={d.busy || !d.resultCurrent}
          onClick={() => void page.exportResult()}
        >
          <Icon name="export" size={18} />
          {s.action === "export" ? "Saving…" : "Export"}
        </button>
        {s.savedPath !== null && (
          <button type="button" className="button" onClick={page.openSaved}>
            <Icon name="openExternal" size={18} />
            Open
          </button>
        )}
      </div>
    </header>
  );
}
