import { useLayoutEffect, useRef } from "react";
import type { Rect } from "./types";

/**
 * Positions an element through its style object. The page's security policy
 * admits no style attribute or element, so computed geometry never goes into markup.
 */
export function usePlaced<T extends HTMLElement>(rect: Rect | null) {
  const ref = useRef<T>(null);
  const { left, top, width, height } = rect ?? { left: 0, top: 0, width: 0, height: 0 };
  useLayoutEffect(() => {
    const style = ref.current?.style;
    if (!style) return;
    if (!rect) {
      style.left = style.top = style.width = style.height = "";
      return;
    }
    style.left = `${left}px`;
    style.top = `${top}px`;
    style.width = `${width}px`;
    style.height = `${height}px`;
  });
  return ref;
}

/**
 * Sets one style property from script, for the same reason. It is written after every
 * render, so an element that the ref reaches only later still gets the current value.
 */
export function useStyleProperty<T extends HTMLElement>(name: string, value: string) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    ref.current?.style.setProperty(name, value);
  });
  return ref;
}
