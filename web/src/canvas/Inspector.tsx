// The properties of the one selected canvas object: what a shape or arrow
// is drawn with, and a text's content and look. Every change goes through
// `onChange` as one undo step.

import { useShell } from '../context';
import { refOfFamily, useFontCatalog, useSourceFont } from './sourcefonts';
import { DEFAULT_LINE_HEIGHT, DEFAULT_SIZE_PT, FAMILIES, hasScientificChars, INTERPRETATIONS, latinFamily } from './richtext';
import { arrowHeads, cssColor, DASHES, HEAD_STYLES, SHAPE_KINDS, type ShapeObject } from './shapes';

export interface InspectedObject {
  type: string;
  id: string;
  [key: string]: unknown;
}

const str = (v: unknown, d: string) => (typeof v === 'string' ? v : d);
const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

function NumberField({ prop, value, min, max, step, onChange }: {
  prop: string;
  value: number;
  min: number;
  max: number;
  step: number;
  onChange: (v: number) => void;
}) {
  return (
    <input type="number" data-obj-prop={prop} value={value} min={min} max={max} step={step}
      onChange={(e) => {
        const v = Number((e.target as HTMLInputElement).value);
        if (Number.isFinite(v) && v >= min && v <= max) onChange(v);
      }} />
  );
}

export function ShapeProps({ o, onChange }: { o: InspectedObject; onChange: (props: Record<string, unknown>) => void }) {
  const { tr } = useShell();
  const fill = str(o.fill, '');
  const heads = arrowHeads(o as unknown as ShapeObject);
  return (
    <div class="obj-props" data-role="shape-props">
      {o.type === 'shape' ? (
        <label>
          {tr('shape_kind')}
          <select data-obj-prop="shape" value={str(o.shape, 'rect')}
            onChange={(e) => onChange({ shape: (e.target as HTMLSelectElement).value })}>
            {SHAPE_KINDS.map((k) => <option key={k} value={k}>{tr(`shape_${k}` as 'shape_rect')}</option>)}
          </select>
        </label>
      ) : null}
      <label>
        {tr('stroke_color')}
        <input type="color" data-obj-prop="color" value={cssColor(o.color ?? '#000000')}
          onInput={(e) => onChange({ color: (e.target as HTMLInputElement).value })} />
      </label>
      <label>
        {tr('stroke_width')}
        <NumberField prop="stroke_pt" value={num(o.stroke_pt, 1)} min={0.05} max={50} step={0.25}
          onChange={(v) => onChange({ stroke_pt: v })} />
      </label>
      <label>
        {tr('dash')}
        <select data-obj-prop="dash" value={str(o.dash, 'solid') || 'solid'}
          onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            onChange({ dash: v === 'solid' ? undefined : v });
          }}>
          {DASHES.map((d) => <option key={d} value={d}>{tr(`dash_${d}` as 'dash_solid')}</option>)}
        </select>
      </label>
      {o.type === 'shape' && o.shape !== 'line' && o.shape !== 'brace' ? (
        <label>
          {tr('fill')}
          <input type="checkbox" data-obj-prop="fill-on" checked={!!fill}
            onChange={(e) => onChange({ fill: (e.target as HTMLInputElement).checked ? '#ffffff' : undefined })} />
          {fill ? (
            <input type="color" data-obj-prop="fill" value={cssColor(fill)}
              onInput={(e) => onChange({ fill: (e.target as HTMLInputElement).value })} />
          ) : null}
        </label>
      ) : null}
      {o.type === 'shape' && o.shape === 'rect' ? (
        <label>
          {tr('corner_radius')}
          <NumberField prop="corner_radius_mm" value={num(o.corner_radius_mm, 0)} min={0} max={100} step={0.5}
            onChange={(v) => onChange({ corner_radius_mm: v || undefined })} />
        </label>
      ) : null}
      {o.type === 'shape' && o.shape === 'polygon' ? (
        <label>
          {tr('sides')}
          <NumberField prop="sides" value={num(o.sides, 6)} min={3} max={12} step={1} onChange={(v) => onChange({ sides: v })} />
        </label>
      ) : null}
      {o.type === 'arrow'
        ? (['head_start', 'head_end'] as const).map((k, i) => (
            <label key={k}>
              {tr(k)}
              <select data-obj-prop={k} value={heads[i]}
                onChange={(e) => {
                  // Both ends are written, so an older single `head` key never decides again.
                  const v = (e.target as HTMLSelectElement).value;
                  onChange({ head_start: i === 0 ? v : heads[0], head_end: i === 1 ? v : heads[1], head: undefined });
                }}>
                {HEAD_STYLES.map((h) => <option key={h} value={h}>{tr(`head_${h}` as 'head_none')}</option>)}
              </select>
            </label>
          ))
        : null}
    </div>
  );
}

// A text's content and look. Typing shows at once (`onDraft`, no undo step);
// leaving the field records the edit as one step (`onChange`).
export function TextProps({ o, onChange, onDraft }: {
  o: InspectedObject;
  onChange: (props: Record<string, unknown>) => void;
  onDraft: (props: Record<string, unknown>) => void;
}) {
  const { tr } = useShell();
  const text = str(o.text, '');
  return (
    <div class="obj-props" data-role="text-props">
      <textarea data-obj-prop="text" rows={4} value={text}
        onInput={(e) => onDraft({ text: (e.target as HTMLTextAreaElement).value })}
        onChange={(e) => onChange({ text: (e.target as HTMLTextAreaElement).value })} />
      <label>
        {tr('text_format')}
        <select data-obj-prop="text_format" value={o.text_format === 'latex' ? 'latex' : ''}
          onChange={(e) => onChange({ text_format: (e.target as HTMLSelectElement).value || undefined })}>
          <option value="">{tr('format_plain')}</option>
          <option value="latex">LaTeX</option>
        </select>
      </label>
      {hasScientificChars(text) ? (
        <label>
          {tr('interpretation')}
          <select data-obj-prop="interpretation" value={str(o.interpretation, 'auto') || 'auto'}
            onChange={(e) => onChange({ interpretation: (e.target as HTMLSelectElement).value })}>
            {INTERPRETATIONS.map((m) => <option key={m} value={m}>{tr(`interp_${m}` as 'interp_auto')}</option>)}
          </select>
        </label>
      ) : null}
      <label>
        {tr('font_family')}
        <select data-obj-prop="font_family" value={latinFamily(o.font_family)}
          onChange={(e) => onChange({ font_family: (e.target as HTMLSelectElement).value })}>
          {FAMILIES.map((f) => <option key={f} value={f}>{f}</option>)}
        </select>
      </label>
      <LocalFont o={o} onChange={onChange} />
      <label>
        {tr('font_size')}
        <NumberField prop="size_pt" value={num(o.size_pt, DEFAULT_SIZE_PT)} min={1} max={400} step={0.5}
          onChange={(v) => onChange({ size_pt: v })} />
      </label>
      <label>
        {tr('line_height')}
        <NumberField prop="line_height" value={num(o.line_height, DEFAULT_LINE_HEIGHT)} min={0.5} max={5} step={0.05}
          onChange={(v) => onChange({ line_height: v })} />
      </label>
      <label>
        {tr('align')}
        <select data-obj-prop="align" value={o.align === 'center' || o.align === 'right' ? o.align : 'left'}
          onChange={(e) => onChange({ align: (e.target as HTMLSelectElement).value })}>
          {(['left', 'center', 'right'] as const).map((a) => <option key={a} value={a}>{tr(`text_align_${a}`)}</option>)}
        </select>
      </label>
      <span class="toggles">
        {(['bold', 'italic', 'underline'] as const).map((k) => (
          <label key={k}>
            <input type="checkbox" data-obj-prop={k} checked={!!o[k]}
              onChange={(e) => onChange({ [k]: (e.target as HTMLInputElement).checked || undefined })} />
            {tr(`text_${k}`)}
          </label>
        ))}
      </span>
      <label>
        {tr('text_color')}
        <input type="color" data-obj-prop="color" value={cssColor(o.color ?? '#000000')}
          onInput={(e) => onChange({ color: (e.target as HTMLInputElement).value })} />
      </label>
    </div>
  );
}

// A font of this machine for the text, from the engine's catalog; the
// export embeds it where its licence allows, and says here when it cannot.
function LocalFont({ o, onChange }: { o: InspectedObject; onChange: (props: Record<string, unknown>) => void }) {
  const { pj, tr } = useShell();
  const families = useFontCatalog();
  const current = useSourceFont(pj, o.source_font);
  const choose = (name: string) => {
    const f = families.find((x) => x.name === name);
    const ref = f ? refOfFamily(f) : null;
    onChange({ source_font: ref ?? undefined });
  };
  if (!families.length && !current) return null;
  return (
    <label>
      {tr('local_font')}
      <select data-obj-prop="source_font" value={current?.ref.family ?? ''} onChange={(e) => choose((e.target as HTMLSelectElement).value)}>
        <option value="">{tr('local_font_none')}</option>
        {current && !families.some((f) => f.name === current.ref.family) ? <option value={current.ref.family}>{current.ref.family}</option> : null}
        {families.map((f) => <option key={f.name} value={f.name}>{f.name}</option>)}
      </select>
      {current?.state && current.state !== 'ok' ? (
        <span class="muted" data-role="local-font-state" data-state={current.state}>{tr('local_font_unusable', { reason: current.state })}</span>
      ) : null}
    </label>
  );
}
