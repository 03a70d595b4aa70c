import { createContext, useContext, useSyncExternalStore } from "react";
import type { Derived, Page, PageState } from "./page";

export const PageContext = createContext<Page | null>(null);

export interface PageView {
  page: Page;
  s: PageState;
  d: Derived;
}

/** The page's flows plus the state and derived values of this render. */
export function usePage(): PageView {
  const page = useContext(PageContext);
  if (!page) throw new Error("usePage outside PageContext");
  const s = useSyncExternalStore(page.subscribe, page.get);
  return { page, s, d: page.derived() };
}
