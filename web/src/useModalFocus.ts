import { useEffect, type RefObject } from "react";

const FOCUSABLE =
  'button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

/**
 * While `open`: the focus moves into `box` (to `first` when it can take it, else to the box's
 * first control, else to the box itself), Tab and Shift+Tab go round the box's controls, and
 * focus that lands outside, or is lost with a control that turns disabled, is brought back. When it closes, the focus goes back to the control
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
      // This web view sends Shift+Tab as the key "Unidentified" with the code "Tab".
      if (e.key !== "Tab" && e.code !== "Tab") return;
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
    // A control that turns disabled while focused (a row busy with its action) drops the focus
    // to the page without a focus event: keep it on the box, and give it back to the control
    // once it can take it again.
    let last: HTMLElement | null = null;
    const onChange = () => {
      const at = document.activeElement;
      const lost =
        !(at instanceof HTMLElement) ||
        at === document.body ||
        !at.isConnected ||
        (el.contains(at) && at !== el && !at.matches(FOCUSABLE));
      if (lost) el.focus();
      else if (at === el && last?.isConnected && last.matches(FOCUSABLE)) last.focus();
    };
    const onFocusInBox = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement && e.target !== el) last = e.target;
    };
    const watcher = new MutationObserver(onChange);
    watcher.observe(el, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled"] });
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    el.addEventListener("focusin", onFocusInBox);
    enter();
    return () => {
      watcher.disconnect();
      el.removeEventListener("focusin", onFocusInBox);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      if (opener?.isConnected) opener.focus();
    };
  }, [open, box, first]);
}
