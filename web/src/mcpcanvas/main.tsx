// The canvas page an AI host embeds beside the Quorvel MCP tools: the
// figure of the session the model opened, its elements picked by a click,
// their properties changed in place (the full override list goes back to
// the session), the publication preflight and a vector PDF export. Every
// exchange is a tool call relayed by the host (host.ts).
import { render } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { roleName, propName, type Lang } from '../i18n';
import { controlKind, editableProps, elementName, elementsOf, findElement, pickAt, type EditableProp,
  type Manifest } from '../manifest';
import { normalizePatches, sameValue, type Patch } from '../patches';
import { HostBridge, resultText, type ToolResult } from './host';

const lang: Lang = (navigator.language || '').toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US';
const TEXTS = {
  waiting: ['等待 quorvel_open_figure 打开一张图…', 'Waiting for quorvel_open_figure to open a figure…'],
  loading: ['正在读取会话…', 'Reading the session…'],
  applying: ['正在重渲染…', 'Rendering…'],
  pick: ['点图里的元素来修改它。', 'Click an element of the figure to edit it.'],
  preflight: ['出版规范预检', 'Preflight'],
  exportPdf: ['导出矢量 PDF', 'Export vector PDF'],
  reset: ['撤销全部修改', 'Undo all edits'],
  edits: ['条修改', 'edits'],
} as const;
const tr = (k: keyof typeof TEXTS) => TEXTS[k][lang === 'zh-CN' ? 0 : 1];

interface Snapshot {
  session_id: string;
  stem?: string;
  patches?: unknown;
  manifest?: Manifest;
  svg?: string | null;
  preview_png_base64?: string | null;
  preview_png_manifest?: Manifest | null;
}

const EDITABLE_KINDS = new Set(['text', 'number', 'boolean', 'choice', 'color']);

function withEdit(list: Patch[], gid: string, prop: string, value: unknown): Patch[] {
  const at = list.findIndex((p) => p.gid === gid && p.prop === prop);
  if (at < 0) return [...list, { gid, prop, value }];
  const out = list.slice();
  out[at] = { gid, prop, value };
  return out;
}

function Field({ e, onCommit }: { e: EditableProp; onCommit: (v: unknown) => void }) {
  const kind = controlKind(e);
  const label = propName(lang, e.prop);
  if (kind === 'boolean')
    return (
      <label class="row">
        <input type="checkbox" checked={e.value === true} onChange={(ev) => onCommit((ev.target as HTMLInputElement).checked)} />
        {label}
      </label>
    );
  if (kind === 'choice')
    return (
      <label class="row">
        {label}
        <select onChange={(ev) => onCommit(JSON.parse((ev.target as HTMLSelectElement).value))}>
          {(e.options ?? []).map((o) => (
            <option value={JSON.stringify(o)} selected={sameValue(o, e.value)}>{String(o)}</option>
          ))}
        </select>
      </label>
    );
  const shown = e.value === null || e.value === undefined ? '' : String(e.value);
  return (
    <label class="row">
      {label}
      <input
        type={kind === 'number' ? 'number' : 'text'}
        step="any"
        value={shown}
        onChange={(ev) => {
          const raw = (ev.target as HTMLInputElement).value;
          if (kind === 'number') {
            const n = Number(raw);
            if (raw.trim() !== '' && Number.isFinite(n)) onCommit(n);
          } else {
            onCommit(raw);
          }
        }}
      />
    </label>
  );
}

function App({ host }: { host: HostBridge }) {
  const [snap, setSnap] = useState<Snapshot | null>(null);
  const [patches, setPatches] = useState<Patch[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [status, setStatus] = useState<string>(tr('waiting'));
  const [report, setReport] = useState<string>('');
  const img = useRef<HTMLImageElement>(null);

  async function load(sessionId: string) {
    setStatus(tr('loading'));
    const r = await host.callTool('quorvel_session_state', { session_id: sessionId });
    const sc = r.structuredContent as Snapshot | undefined;
    if (r.isError || !sc) {
      setStatus(resultText(r));
      return;
    }
    setSnap(sc);
    // The session's committed list seeds the page's own: an edit made here
    // never undoes what the model applied.
    setPatches(normalizePatches(sc.patches));
    setStatus(tr('pick'));
  }

  useEffect(() => {
    host.onToolResult((r: ToolResult) => {
      const id = r.structuredContent?.session_id;
      if (typeof id === 'string') void load(id);
    });
    host.start().catch((e: Error) => setStatus(e.message));
  }, []);

  async function apply(next: Patch[]) {
    if (!snap) return;
    setStatus(tr('applying'));
    const r = await host.callTool('quorvel_apply_overrides', { session_id: snap.session_id, patches: next, summary: true });
    if (r.isError) {
      setStatus(resultText(r));
      return;
    }
    await load(snap.session_id);
  }

  async function run(name: string, args: Record<string, unknown>) {
    if (!snap) return;
    const r = await host.callTool(name, { session_id: snap.session_id, ...args });
    setReport(resultText(r));
  }

  const raster = !snap?.svg && !!snap?.preview_png_base64;
  const manifest = (raster ? snap?.preview_png_manifest : snap?.manifest) ?? snap?.manifest ?? null;
  const source = useMemo(() => {
    if (snap?.svg) return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(snap.svg);
    if (snap?.preview_png_base64) return 'data:image/png;base64,' + snap.preview_png_base64;
    return null;
  }, [snap]);
  const el = selected ? findElement(manifest, selected) : undefined;

  function pick(ev: MouseEvent) {
    const box = img.current?.getBoundingClientRect();
    if (!box || !box.width || !box.height) return;
    const hit = pickAt(manifest, (ev.clientX - box.left) / box.width, (ev.clientY - box.top) / box.height);
    setSelected(hit ? hit.gid : null);
  }

  return (
    <main>
      <style>{`
        body { font: 13px system-ui, sans-serif; margin: 0; color: #222; }
        main { display: flex; flex-wrap: wrap; gap: 12px; padding: 10px; }
        .figure { flex: 1 1 360px; min-width: 240px; }
        .figure img { width: 100%; background: #fff; border: 1px solid #ddd; cursor: crosshair; }
        aside { flex: 0 1 260px; display: flex; flex-direction: column; gap: 6px; }
        .row { display: flex; justify-content: space-between; gap: 6px; align-items: center; }
        .row input[type=text], .row input[type=number], .row select { width: 130px; }
        pre { white-space: pre-wrap; font-size: 12px; background: #f6f6f6; padding: 6px; max-height: 240px; overflow: auto; }
      `}</style>
      <div class="figure">
        {source ? <img ref={img} src={source} alt={snap?.stem ?? ''} onClick={pick} /> : null}
        <p class="status" data-status>{status}</p>
      </div>
      {snap ? (
        <aside>
          <strong>{snap.stem}</strong>
          <span>{patches.length} {tr('edits')}</span>
          <select value={selected ?? ''} onChange={(ev) => setSelected((ev.target as HTMLSelectElement).value || null)}>
            <option value="">—</option>
            {elementsOf(manifest).map((x) => (
              <option value={x.gid}>{elementName(x, (role) => roleName(lang, role))}</option>
            ))}
          </select>
          {el
            ? editableProps(el)
                .filter((e) => EDITABLE_KINDS.has(controlKind(e)))
                .map((e) => (
                  <Field key={`${el.gid}:${e.prop}`} e={e}
                    onCommit={(v) => {
                      const next = withEdit(patches, el.gid, e.prop, v);
                      setPatches(next);
                      void apply(next);
                    }} />
                ))
            : null}
          <button disabled={!patches.length} onClick={() => { setPatches([]); void apply([]); }}>{tr('reset')}</button>
          <button onClick={() => void run('quorvel_preflight', {})}>{tr('preflight')}</button>
          <button onClick={() => void run('quorvel_export', { formats: ['pdf'] })}>{tr('exportPdf')}</button>
          {report ? <pre data-report>{report}</pre> : null}
        </aside>
      ) : null}
    </main>
  );
}

render(<App host={new HostBridge()} />, document.getElementById('app')!);
