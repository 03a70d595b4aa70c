import { useEffect } from "react";
import type { Page } from "./page";
import { PageContext } from "./usePage";
import { Inspector } from "./components/Inspector";
import { SettingsPopover, UpdateDialog } from "./components/Overlays";
import { PreviewColumn } from "./components/Preview";
import { TopBar } from "./components/TopBar";
import { ToolSidebar } from "./components/ToolSidebar";
import { useFilmstrip } from "./useFilmstrip";

export function App({ page }: { page: Page }) {
  useEffect(() => page.start(), [page]);
  return (
    <PageContext.Provider value={page}>
      <Editor />
    </PageContext.Provider>
  );
}

function Editor() {
  useFilmstrip();
  return (
    <div className="editor">
      <TopBar />
      <div className="workspace">
        <ToolSidebar />
        <PreviewColumn />
        <Inspector />
      </div>
      <SettingsPopover />
      <UpdateDialog />
    </div>
  );
}
