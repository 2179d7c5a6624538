// A canvas text drawn as the export lays it out: lines broken and placed by
// the shared layout rules, measured in the browser with the approved faces,
// each piece at its own position and baseline, each formula as the outline
// the engine typeset for the export, in the box's points.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { useShell } from '../context';
import { formulaCache, formulaItems } from './formulas';
import { formulaPath, layoutText, type Segment, type TextObject } from './richtext';
import { cssColor, PT_PER_MM } from './shapes';

const CSS_FAMILY: Record<string, string> = {
  serif: '"Liberation Serif", "Noto Serif SC", "Noto Serif CJK SC", serif',
  'sans-serif': '"Liberation Sans", "Noto Sans SC", "Noto Sans CJK SC", sans-serif',
  monospace: '"Liberation Mono", "Noto Sans SC", "Noto Sans CJK SC", monospace',
};

export function cssFamily(family: string): string {
  return CSS_FAMILY[family] ?? CSS_FAMILY.serif;
}

// Widths measured once per text, face and style at a large size and scaled:
// the advance widths of a face grow linearly with its size.
const REF = 100;
const widths = new Map<string, number>();
let ctx: CanvasRenderingContext2D | null = null;

export function measureSegment(seg: Segment, size: number, family: string): number {
  const text = seg.text.join('');
  const key = `${family}\u0000${seg.style.bold ? 1 : 0}${seg.style.italic ? 1 : 0}\u0000${text}`;
  let w = widths.get(key);
  if (w === undefined) {
    ctx ??= document.createElement('canvas').getContext('2d');
    if (!ctx) return 0;
    ctx.font = `${seg.style.italic ? 'italic ' : ''}${seg.style.bold ? 'bold ' : ''}${REF}px ${cssFamily(family)}`;
    w = ctx.measureText(text).width;
    if (widths.size > 20000) widths.clear();
    widths.set(key, w);
  }
  return (w * size) / REF;
}

export interface TextViewObject extends TextObject {
  id: string;
  color?: unknown;
  underline?: unknown;
  bg?: unknown;
  border_color?: unknown;
  border_pt?: unknown;
}

export function TextView({ o }: { o: TextViewObject }) {
  const { pj } = useShell();
  const formulas = formulaCache(pj);
  const [version, setVersion] = useState(formulas.version);
  useEffect(() => formulas.subscribe(() => setVersion(formulas.version)), [formulas]);
  useEffect(() => formulas.want(formulaItems(o)), [formulas, o.text, o.text_format, o.font_family]);
  const layout = useMemo(() => layoutText(o, measureSegment, formulas.get), [
    o.text, o.size_pt, o.line_height, o.padding_mm, o.interpretation, o.text_format, o.font_family, o.bold, o.italic, o.align, o.w_mm,
    formulas, version,
  ]);
  const w = Math.max(o.w_mm * PT_PER_MM, 0.01);
  const h = Math.max(o.h_mm * PT_PER_MM, 0.01);
  const color = cssColor(o.color ?? '#000000');
  const borderPt = typeof o.border_pt === 'number' && o.border_pt ? Math.max(o.border_pt, 0.05) : 0.75;
  return (
    <svg class="ctext ctext-svg" data-role="text-preview" viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="none"
      data-math-failed={layout?.mathFailures.length ? layout.mathFailures.map(([src]) => src).join('\n') : undefined}>
      {o.bg || o.border_color ? (
        <rect x={0} y={0} width={w} height={h} fill={o.bg ? cssColor(o.bg) : 'none'}
          stroke={o.border_color ? cssColor(o.border_color) : 'none'} stroke-width={o.border_color ? borderPt : undefined} />
      ) : null}
      {layout?.lines.map((line, i) => (
        <g key={i} data-line={i}>
          {line.pieces.map((p, k) => (
            <text key={k} x={p.x} y={p.baseline} font-size={p.size} font-family={cssFamily(layout.family)}
              font-weight={p.style.bold ? 700 : 400} font-style={p.style.italic ? 'italic' : 'normal'}
              fill={color} data-script={p.script || undefined} style={{ whiteSpace: 'pre' }}>
              {p.text}
            </text>
          ))}
          {line.math.map((m, k) => (
            <path key={`m${k}`} d={formulaPath(m.result, m.x, m.baseline, layout.size)} fill={color} data-formula={m.source} />
          ))}
          {o.underline && (line.pieces.length || line.math.length) ? (
            <line x1={line.x} x2={line.x + line.width} y1={line.baseline + 0.11 * layout.size} y2={line.baseline + 0.11 * layout.size}
              stroke={color} stroke-width={Math.max(0.06 * layout.size, 0.3)} />
          ) : null}
        </g>
      ))}
    </svg>
  );
}
