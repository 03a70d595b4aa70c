import { TOOLS } from "../tables";
import { usePage } from "../usePage";
import { Icon } from "./Icon";

export function ToolSidebar() {
  const { page, s } = usePage();
  const name = s.status.signedIn ? (s.account?.name || "Sablo account") : "Not signed in";
  return (
    <nav className="tool-sidebar" aria-label="Tools">
      <ul className="tool-list">
        {TOOLS.map((tool) => (
          <li key={tool.id}>
            <button
              type="button"
              className={s.tool === tool.id ? "tool-button active" : "tool-button"}
              aria-pressed={s.tool === tool.id}
              title={tool.ready ? tool.label : `${tool.label} · coming soon`}
              onClick={() => page.set({ tool: tool.id })}
            >
              <span className="tool-icon">
                <Icon name={tool.icon} />
              </span>
              <span className="tool-label">{tool.label}</span>
              {!tool.ready && <span className="badge">Soon</span>}
            </button>
          </li>
        ))}
      </ul>
      <div className="user-row">
        <span className="user-icon">
          <Icon name="user" size={18} />
        </span>
        <span className="user-name">{name}</span>
        <button
          type="button"
          className="settings-button"
          title="Settings"
          aria-label="Settings"
          aria-haspopup="dialog"
          onClick={() => page.set({ settingsOpen: true, updateDialogOpen: false })}
        >
          <Icon name="gear" size={18} />
          {s.update && <span className="update-dot" data-testid="update-dot" />}
        </button>
      </div>
    </nav>
  );
}
