import { useEffect } from "react";
import { buildFilmstrip } from "./logic/filmstripBuilder";
import { usePage } from "./usePage";

/** Rebuilds the timeline's filmstrip whenever another input is shown. */
export function useFilmstrip(): void {
  const { page, s, d } = usePage();
  const id = s.file?.preview;
  const kind = s.file?.kind;
  const url = d.inputUrl;
  useEffect(() => {
    page.set({ filmstrip: null });
    if (!id || !url) return;
    if (kind === "image") {
      page.set({ filmstrip: url });
      return;
    }
    return buildFilmstrip(url, (filmstrip) => page.set({ filmstrip }));
  }, [page, id, kind, url]);
}
