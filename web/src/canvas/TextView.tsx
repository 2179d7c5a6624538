// A canvas text drawn as the export lays it out: lines broken and placed by
// the shared layout rules, measured in the browser with the approved faces,
// each piece at its own position and baseline, each formula as the outline
// the engine typeset for the export, in the box's points.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { useShell } from '../context';
import { formulaCache, formulaItems } from './formulas';
import { formulaPath, layoutText, layoutVertical, WRITING_VERTICAL, type Layer, type Segment, type TextObject, type VerticalLayout, type VItem } from './richtext';
import { cssColor, PT_PER_MM } from './shapes';
import { faceAlias, useSourceFont } from './sourcefonts';

// The body face and the CJK face of each family.
const FACES: Record<string, [string, string]> = {
  serif: ['"Liberation Serif"', '"Noto Serif SC", "Noto Serif CJK SC"'],
  'sans-serif': ['"Liberation Sans"', '"Noto Sans SC", "Noto Sans CJK SC"'],
  monospace: ['"Liberation Mono"', '"Noto Sans SC", "Noto Sans CJK SC"'],
};

export function cssFamily(family: string): string {
  const [body, cjk] = FACES[family] ?? FACES.serif;
  return `${body}, ${cjk}, ${FACES[family] ? family : 'serif'}`;
}

// The face of one layer alone: upright characters are set in the face the
// export draws them with, so that the browser centres them on the column
// by that face's own metrics.
export function layerFamily(family: string, layer: Layer): string {
  const [body, cjk] = FACES[family] ?? FACES.serif;
  return layer === 'primary' ? body : layer === 'cjk' ? cjk : cssFamily(family);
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

// A character's advance and ink above and below its baseline in the face of
// a layer, at the measuring size.
const inks = new Map<string, { w: number; up: number; down: number }>();

function inkOf(c: string, family: string, layer: Layer, bold: boolean, italic: boolean) {
  const key = `${family}\u0000${layer}\u0000${bold ? 1 : 0}${italic ? 1 : 0}\u0000${c}`;
  let m = inks.get(key);
  if (!m) {
    ctx ??= document.createElement('canvas').getContext('2d');
    if (!ctx) return { w: 0, up: 0, down: 0 };
    ctx.font = `${italic ? 'italic ' : ''}${bold ? 'bold ' : ''}${REF}px ${layerFamily(family, layer)}`;
    const t = ctx.measureText(c);
    m = { w: t.width, up: t.actualBoundingBoxAscent, down: t.actualBoundingBoxDescent };
    if (inks.size > 20000) inks.clear();
    inks.set(key, m);
  }
  return m;
}

// The upright characters of a face without vertical metrics (the body
// faces), each set as the export's shaper synthesises them: a cell as long
// as the face's vertical advance, the character's ink centred in it along
// the column and its advance across it.
function SynthesizedUpright({ it, cx, top, family, color }: { it: VItem; cx: number; top: number; family: string; color: string }) {
  const k = it.size / REF;
  let pen = top;
  const font = layerFamily(family, it.layer ?? 'primary');
  return (
    <g data-orientation="upright">
      {Array.from(it.text).map((c, n) => {
        const ink = inkOf(c, family, it.layer ?? 'primary', it.style.bold, it.style.italic);
        const adv = measureUpright({ text: [c], script: '', logical: [c], style: it.style }, it.size, family, it.layer ?? 'primary');
        const baseline = pen + (adv - (ink.up + ink.down) * k) / 2 + ink.up * k;
        pen += adv;
        return (
          <text key={n} x={cx - (ink.w * k) / 2} y={baseline} font-size={it.size} font-family={font}
            font-weight={it.style.bold ? 700 : 400} font-style={it.style.italic ? 'italic' : 'normal'} fill={color} style={{ whiteSpace: 'pre' }}>
            {c}
          </text>
        );
      })}
    </g>
  );
}

// The length along a column of upright characters of one face layer, as
// the browser sets them in vertical writing (the vertical metrics and
// vertical forms of the same font files the export reads), measured once
// per text, face and style at a large size and scaled.
const vlengths = new Map<string, number>();
let vtext: SVGTextElement | null = null;

export function measureUpright(seg: Segment, size: number, family: string, layer: Layer): number {
  const text = seg.text.join('');
  const key = `${family}\u0000${layer}\u0000${seg.style.bold ? 1 : 0}${seg.style.italic ? 1 : 0}\u0000${text}`;
  let l = vlengths.get(key);
  if (l === undefined) {
    if (!vtext || !vtext.isConnected) {
      const ns = 'http://www.w3.org/2000/svg';
      const svg = document.createElementNS(ns, 'svg');
      svg.setAttribute('aria-hidden', 'true');
      svg.setAttribute('style', 'position:absolute;left:-10000px;top:0;width:10px;height:10px;visibility:hidden');
      vtext = document.createElementNS(ns, 'text');
      vtext.setAttribute('style', `writing-mode:vertical-rl;text-orientation:upright;white-space:pre;font-size:${REF}px`);
      svg.appendChild(vtext);
      document.body.appendChild(svg);
    }
    vtext.setAttribute('font-family', layerFamily(family, layer));
    vtext.setAttribute('font-weight', seg.style.bold ? '700' : '400');
    vtext.setAttribute('font-style', seg.style.italic ? 'italic' : 'normal');
    vtext.textContent = text;
    l = vtext.getComputedTextLength();
    if (vlengths.size > 20000) vlengths.clear();
    vlengths.set(key, l);
  }
  return (l * size) / REF;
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
  // A local face the text names is drawn in the preview once the page has
  // loaded it; the lines keep the layout of the text's own family.
  const local = useSourceFont(pj, (o as { source_font?: unknown }).source_font);
  const localFamily = local?.drawn ? `"${faceAlias(local.ref)}", ` : '';
  const formulas = formulaCache(pj);
  const [version, setVersion] = useState(formulas.version);
  useEffect(() => {
    const sync = () => setVersion(formulas.version);
    const off = formulas.subscribe(sync);
    // Results that arrived after this view was drawn and before it listened
    // (another text asked for the same formulas) are taken now.
    sync();
    return off;
  }, [formulas]);
  useEffect(() => formulas.want(formulaItems(o)), [formulas, o.text, o.text_format, o.font_family]);
  const vertical = o.writing_mode === WRITING_VERTICAL;
  const deps = [
    o.text, o.size_pt, o.line_height, o.padding_mm, o.interpretation, o.text_format, o.font_family, o.bold, o.italic, o.align, o.w_mm,
    formulas, version,
  ];
  const layout = useMemo(() => (vertical ? null : layoutText(o, measureSegment, formulas.get)), [vertical, ...deps]);
  const vlayout = useMemo(() => (vertical ? layoutVertical(o, measureSegment, measureUpright, formulas.get) : null), [vertical, o.h_mm, ...deps]);
  const w = Math.max(o.w_mm * PT_PER_MM, 0.01);
  const h = Math.max(o.h_mm * PT_PER_MM, 0.01);
  const color = cssColor(o.color ?? '#000000');
  const borderPt = typeof o.border_pt === 'number' && o.border_pt ? Math.max(o.border_pt, 0.05) : 0.75;
  return (
    <svg class="ctext ctext-svg" data-role="text-preview" viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="none"
      data-math-failed={(layout ?? vlayout)?.mathFailures.length ? (layout ?? vlayout)!.mathFailures.map(([src]) => src).join('\n') : undefined}>
      {o.bg || o.border_color ? (
        <rect x={0} y={0} width={w} height={h} fill={o.bg ? cssColor(o.bg) : 'none'}
          stroke={o.border_color ? cssColor(o.border_color) : 'none'} stroke-width={o.border_color ? borderPt : undefined} />
      ) : null}
      {layout?.lines.map((line, i) => (
        <g key={i} data-line={i}>
          {line.pieces.map((p, k) => (
            <text key={k} x={p.x} y={p.baseline} font-size={p.size} font-family={localFamily + cssFamily(layout.family)}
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
      {vlayout ? <VerticalColumns layout={vlayout} color={color} underline={!!o.underline} /> : null}
    </svg>
  );
}

// The columns of a vertical text: upright characters set by the browser in
// vertical writing, in a line box one em wide centred on the column's
// centre line, from the top of their cell (laid out at the measuring size
// and scaled, so that the browser's rounding to whole pixels stays below a
// hundredth of an em); sideways runs and formulas as
// horizontal text turned 90° clockwise about the start of their baseline.
function VerticalColumns({ layout, color, underline }: { layout: VerticalLayout; color: string; underline: boolean }) {
  const family = cssFamily(layout.family);
  return (
    <>
      {layout.columns.map((col, i) => (
        <g key={i} data-column={i}>
          {col.items.map((it, k) => {
            const y = col.top + it.pos;
            const font = { 'font-family': family, 'font-weight': it.style.bold ? 700 : 400, 'font-style': it.style.italic ? 'italic' : 'normal' };
            // Laid out at the measuring size and placed by a transform: the
            // browser puts an embedded page's box on whole pixels of its own
            // space, which must not move the characters.
            const tall = (Math.max(it.length, it.size) * 1.5 * REF) / it.size;
            if (it.kind === 'upright' && it.layer !== 'cjk')
              return <SynthesizedUpright key={k} it={it} cx={col.cx} top={y} family={layout.family} color={color} />;
            if (it.kind === 'upright')
              return (
                <foreignObject key={k} x={0} y={0} width={REF} height={tall}
                  transform={`translate(${col.cx - it.size / 2} ${y}) scale(${it.size / REF})`} style={{ overflow: 'visible' }}>
                  <div data-orientation="upright" style={{
                    width: `${REF}px`, height: `${tall}px`, margin: 0, padding: 0, fontSize: `${REF}px`, lineHeight: `${REF}px`,
                    fontFamily: layerFamily(layout.family, it.layer ?? 'fallback'), fontWeight: it.style.bold ? 700 : 400,
                    fontStyle: it.style.italic ? 'italic' : 'normal', color, whiteSpace: 'pre', writingMode: 'vertical-rl',
                    textOrientation: 'upright', overflow: 'visible',
                  }}>{it.text}</div>
                </foreignObject>
              );
            const turn = `rotate(90 ${col.sideX} ${y})`;
            if (it.kind === 'math')
              return <path key={k} d={formulaPath(it.result!, col.sideX, y, layout.size)} transform={turn} fill={color} data-formula={it.source} />;
            return (
              <text key={k} x={col.sideX} y={y - it.rise} transform={turn} font-size={it.size} {...font} fill={color}
                data-orientation="sideways" data-script={it.script || undefined} style={{ whiteSpace: 'pre' }}>
                {it.text}
              </text>
            );
          })}
          {underline && col.items.length ? (
            <line x1={col.sideX - 0.11 * layout.size} x2={col.sideX - 0.11 * layout.size}
              y1={col.top} y2={col.top + col.length} stroke={color} stroke-width={Math.max(0.06 * layout.size, 0.3)} />
          ) : null}
        </g>
      ))}
    </>
  );
}
