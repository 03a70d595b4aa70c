import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import {
  drawSquare,
  fromSquare,
  moveSquare,
  nudgeSquare,
  resizeSquare,
  toSquare,
  type Point,
  type Square,
} from "../logic/areas";
import type { Rect, Region } from "../types";

interface Props {
  active: Region;
  crop: Rect;
  areas: Region[];
  activeIndex: number;
  busy: boolean;
  drawing: boolean;
  onChange: (area: Region) => void;
  onSelect: (index: number) => void;
  onDragEnd: () => void;
  onEditStart: () => void;
}

type DragKind = "move" | "resize" | "draw";

interface Drag {
  pointerId: number;
  kind: DragKind;
  start: Point;
  area: Region;
}

/** Maps a screen position into view-box units; null when the SVG has no usable transform. */
function toViewBox(svg: SVGSVGElement, clientX: number, clientY: number): Point | null {
  const matrix = svg.getScreenCTM?.();
  if (!matrix) return null;
  let inverse: DOMMatrix;
  try {
    inverse = matrix.inverse();
  } catch {
    return null;
  }
  const p = new DOMPoint(clientX, clientY).matrixTransform(inverse);
  return Number.isFinite(p.x) && Number.isFinite(p.y) ? { x: p.x, y: p.y } : null;
}

function AreaShape({ area, crop, className, ...marks }: { area: Region; crop: Rect; className: string } & Record<`data-${string}`, string>) {
  const sq = toSquare(area, crop);
  return area.shape === "circle" ? (
    <circle className={className} cx={sq.left + sq.side / 2} cy={sq.top + sq.side / 2} r={sq.side / 2} {...marks} />
  ) : (
    <rect className={className} x={sq.left} y={sq.top} width={sq.side} height={sq.side} {...marks} />
  );
}

export function AreaOverlay({ active, crop, areas, activeIndex, busy, drawing, onChange, onSelect, onDragEnd, onEditStart }: Props) {
  const svgRef = useRef<SVGSVGElement>(null);
  const drag = useRef<Drag | null>(null);
  const cw = crop.width;
  const ch = crop.height;
  const p = Math.min(cw, ch);
  const bounds = toSquare(active, crop);

  const store = (base: Region, sq: Square) => onChange(fromSquare(base, sq, crop));

  function onPointerDown(e: PointerEvent<SVGSVGElement>) {
    if (busy || e.button !== 0 || !svgRef.current) return;
    const point = toViewBox(svgRef.current, e.clientX, e.clientY);
    if (!point || point.x < 0 || point.y < 0 || point.x > cw || point.y > ch) return;
    // The press is taken over below, which keeps the web view from focusing the overlay; the
    // arrow keys move the area only while it has the focus.
    svgRef.current.focus({ preventScroll: true });
    const mark = (e.target as Element).closest?.("[data-area],[data-target]");
    const other = mark?.getAttribute("data-area");
    if (!drawing && other != null) {
      onSelect(Number(other));
      return;
    }
    const target = mark?.getAttribute("data-target");
    const kind: DragKind | null = drawing ? "draw" : target === "move" ? "move" : target === "resize" ? "resize" : null;
    if (!kind) return;
    e.preventDefault();
    onEditStart();
    svgRef.current.setPointerCapture?.(e.pointerId);
    drag.current = { pointerId: e.pointerId, kind, start: point, area: { ...active } };
  }

  function onPointerMove(e: PointerEvent<SVGSVGElement>) {
    const current = drag.current;
    if (busy || !current || e.pointerId !== current.pointerId || !svgRef.current) return;
    const point = toViewBox(svgRef.current, e.clientX, e.clientY);
    if (!point) return;
    const start = toSquare(current.area, crop);
    const travel = { x: point.x - current.start.x, y: point.y - current.start.y };
    if (current.kind === "move") store(current.area, moveSquare(start, travel, crop));
    else if (current.kind === "resize") store(current.area, resizeSquare(start, point, crop));
    else {
      const drawn = drawSquare(current.start, travel, crop);
      if (drawn) store(current.area, drawn);
    }
  }

  function onPointerUp(e: PointerEvent<SVGSVGElement>) {
    if (!drag.current || e.pointerId !== drag.current.pointerId) return;
    drag.current = null;
    onDragEnd();
    if (svgRef.current?.hasPointerCapture?.(e.pointerId)) svgRef.current.releasePointerCapture(e.pointerId);
  }

  function onPointerCancel() {
    drag.current = null;
    onDragEnd();
  }

  function onKeyDown(e: KeyboardEvent<SVGSVGElement>) {
    if (busy) return;
    const moved = nudgeSquare(bounds, e.key, e.shiftKey, crop);
    if (!moved) return;
    e.preventDefault();
    onEditStart();
    store(active, moved);
  }

  return (
    <svg
      ref={svgRef}
      className={drawing ? "area-overlay drawing" : "area-overlay"}
      viewBox={`0 0 ${cw} ${ch}`}
      preserveAspectRatio="none"
      role="group"
      aria-label="Selected blur area"
      tabIndex={busy ? -1 : 0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerCancel}
      onLostPointerCapture={() => (drag.current = null)}
      onKeyDown={onKeyDown}
    >
      <rect className="overlay-backdrop" x={0} y={0} width={cw} height={ch} />
      {areas.map((area, i) =>
        i === activeIndex ? null : <AreaShape key={i} area={area} crop={crop} className="area-other" data-area={String(i)} />,
      )}
      <AreaShape area={active} crop={crop} className="area-active" data-target="move" />
      <rect className="area-bounds" x={bounds.left} y={bounds.top} width={bounds.side} height={bounds.side} />
      <circle
        className="area-handle"
        cx={bounds.left + bounds.side}
        cy={bounds.top + bounds.side}
        r={0.014 * p}
        data-target="resize"
      />
    </svg>
  );
}
