import { useEffect, type RefObject } from "react";

const FOCUSABLE =
  'button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

/**
 * While `open`: the focus moves into `box` (to `first` when it can take it, else to the box's
 * first control, else to the box itself), Tab and Shift+Tab go round the box's controls, and
 * focus that lands outside is brought back. When it closes, the focus goes back to the control
 * that had it when it opened, if that is still on the page.
 */
export function useModalFocus(
  open: boolean,
  box: RefObject<HTMLElement | null>,
  first?: RefObject<HTMLButtonElement | null>,
): void {
  useEffect(() => {
    const el = box.current;
    if (!open || !el) return;
    const active = document.activeElement;
    const opener = active instanceof HTMLElement && active !== document.body ? active : null;
    const controls = () => [...el.querySelectorAll<HTMLElement>(FOCUSABLE)];
    const enter = () => {
      const wanted = first?.current;
      (wanted && !wanted.disabled ? wanted : (controls()[0] ?? el)).focus();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      const list = controls();
      const at = document.activeElement;
      const index = at instanceof HTMLElement ? list.indexOf(at) : -1;
      e.preventDefault();
      if (list.length === 0) {
        el.focus();
        return;
      }
      const step = e.shiftKey ? -1 : 1;
      const next = index < 0 ? (e.shiftKey ? list.length - 1 : 0) : (index + step + list.length) % list.length;
      list[next].focus();
    };
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof Node && !el.contains(e.target)) enter();
    };
    enter();
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      if (opener?.isConnected) opener.focus();
    };
  }, [open, box, first]);
}
