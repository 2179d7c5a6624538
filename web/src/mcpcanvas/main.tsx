// The canvas page an AI host embeds beside the Quorvel MCP tools: the
// figure of the session the model opened, its elements picked by a click,
// a legend or a text moved by dragging it, their properties changed in
// place (the full override list goes back to the session), the publication
// preflight and a vector PDF export. Every exchange is a tool call relayed
// by the host (host.ts).
import { render } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { roleName, propName, type Lang } from '../i18n';
import { controlKind, editableProps, elementName, elementsOf, findElement, pickAt, type EditableProp,
  type FigureElement, type Manifest } from '../manifest';
import { normalizePatches, sameValue, type Patch } from '../patches';
import { dragTargetAt, movedValue, withEdit, type DragTarget } from './drag';
import { HostBridge, type ToolResult } from './host';
import { editsText, exportReport, failureText, preflightReport, rejectedLines, tr as translate, type PageKey } from './texts';
import { elementNamer } from '../publication/texts';

const langOf = (tag: string): Lang => (tag.toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US');
// The browser's language until the host names its own. Every text is
// worded when it is drawn, so a change of language rewords what is shown.
let lang: Lang = langOf(navigator.language || '');
const tr = (k: PageKey, params?: Record<string, unknown>) => translate(lang, k, params);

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
// Properties whose value is a list of numbers or none, typed as numbers
// apart by commas: a legend's anchor box (a point or x, y, width, height).
const NUMBER_LISTS = new Set(['loc_anchor']);

function numberList(raw: string): unknown {
  if (!raw.trim()) return null;
  const parts = raw.split(/[,\s]+/).filter(Boolean).map(Number);
  return parts.every(Number.isFinite) ? parts : raw;
}

// A press that moves less than this many pixels is a click.
const DRAG_THRESHOLD_PX = 3;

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
          } else if (NUMBER_LISTS.has(e.prop)) {
            onCommit(numberList(raw));
          } else {
            onCommit(raw);
          }
        }}
      />
    </label>
  );
}

interface Press {
  x: number;
  y: number;
  hit: FigureElement | undefined;
  target: DragTarget | null;
}

interface Moving {
  target: DragTarget;
  dx: number;
  dy: number;
}

function App({ host }: { host: HostBridge }) {
  const [snap, setSnap] = useState<Snapshot | null>(null);
  // The list the session holds: what the page's next edit is added to, and
  // what its count shows. An edit joins it only once the session took it.
  const [committed, setCommitted] = useState<Patch[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [status, setStatus] = useState<() => string>(() => () => tr('waiting'));
  const [failed, setFailed] = useState(false);
  const [report, setReport] = useState<(() => string) | null>(null);
  const [rejected, setRejected] = useState<() => string[]>(() => () => []);
  const [, relabel] = useState(0);
  const [busy, setBusy] = useState(false);
  // Finished operations; the fields are drawn afresh after each, so that
  // none keeps a value the session does not hold.
  const [done, setDone] = useState(0);
  const [moving, setMoving] = useState<Moving | null>(null);
  const img = useRef<HTMLImageElement>(null);
  const press = useRef<Press | null>(null);
  const busyRef = useRef(false);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const waiting = useRef(0);

  // One operation at a time: a read of the session the host asks for while
  // the page's own apply runs waits for it, so that neither overwrites the
  // other's answer.
  function operation(work: () => Promise<void>): Promise<void> {
    waiting.current += 1;
    busyRef.current = true;
    setBusy(true);
    const run = queue.current.then(work).catch((e: Error) => say(() => e.message, true)).finally(() => {
      waiting.current -= 1;
      if (!waiting.current) {
        busyRef.current = false;
        setBusy(false);
      }
      setDone((n) => n + 1);
    });
    queue.current = run;
    return run;
  }

  function say(text: () => string, failure = false) {
    setStatus(() => text);
    setFailed(failure);
  }

  // Reads the session; false when it could not be read.
  async function load(sessionId: string): Promise<boolean> {
    let r: ToolResult;
    try {
      r = await host.callTool('quorvel_session_state', { session_id: sessionId });
    } catch (e) {
      const message = (e as Error).message;
      say(() => tr('host_failed', { message }), true);
      return false;
    }
    const sc = r.structuredContent as Snapshot | undefined;
    if (r.isError || !sc) {
      say(() => failureText(lang, r), true);
      return false;
    }
    setSnap(sc);
    // The session's committed list seeds the page's own: an edit made here
    // never undoes what the model applied.
    setCommitted(normalizePatches(sc.patches));
    return true;
  }

  useEffect(() => {
    host.onLocale((tag) => {
      const next = langOf(tag);
      if (next === lang) return;
      lang = next;
      document.documentElement.lang = next;
      relabel((n) => n + 1);
    });
    host.onToolResult((r: ToolResult) => {
      const id = r.structuredContent?.session_id;
      if (typeof id !== 'string') return;
      void operation(async () => {
        say(() => tr('loading'));
        if (await load(id)) say(() => tr('pick'));
      });
    });
    host.start().catch((e: Error) => say(() => e.message, true));
  }, []);

  function apply(next: Patch[]) {
    if (!snap || busyRef.current) return;
    const sessionId = snap.session_id;
    const shown = manifest;
    void operation(async () => {
      say(() => tr('applying'));
      setRejected(() => () => []);
      let r: ToolResult;
      try {
        r = await host.callTool('quorvel_apply_overrides', { session_id: sessionId, patches: next, summary: true });
      } catch (e) {
        const message = (e as Error).message;
        say(() => tr('not_applied', { reason: tr('host_failed', { message }) }), true);
        return;
      }
      if (r.isError) {
        say(() => tr('not_applied', { reason: failureText(lang, r) }), true);
        return;
      }
      const refused = r.structuredContent?.rejected;
      setRejected(() => () => rejectedLines(lang, refused, next, shown));
      if (await load(sessionId)) say(() => tr('applied'));
    });
  }

  function run(name: string, args: Record<string, unknown>, word: (answer: Record<string, unknown>) => string, pending: PageKey) {
    if (!snap || busyRef.current) return;
    const sessionId = snap.session_id;
    void operation(async () => {
      say(() => tr(pending));
      try {
        const r = await host.callTool(name, { session_id: sessionId, ...args });
        const answer = r.structuredContent;
        setReport(() => (r.isError || !answer ? () => failureText(lang, r) : () => word(answer)));
      } catch (e) {
        const message = (e as Error).message;
        setReport(() => () => tr('host_failed', { message }));
      }
      say(() => tr('pick'));
    });
  }

  const raster = !snap?.svg && !!snap?.preview_png_base64;
  const manifest = (raster ? snap?.preview_png_manifest : snap?.manifest) ?? snap?.manifest ?? null;
  const source = useMemo(() => {
    if (snap?.svg) return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(snap.svg);
    if (snap?.preview_png_base64) return 'data:image/png;base64,' + snap.preview_png_base64;
    return null;
  }, [snap]);
  const el = selected ? findElement(manifest, selected) : undefined;

  function fractionAt(ev: PointerEvent): [number, number] | null {
    const box = img.current?.getBoundingClientRect();
    if (!box || !box.width || !box.height) return null;
    return [(ev.clientX - box.left) / box.width, (ev.clientY - box.top) / box.height];
  }

  function onPointerDown(ev: PointerEvent) {
    if (ev.button !== 0) return;
    const at = fractionAt(ev);
    if (!at) return;
    const hit = pickAt(manifest, at[0], at[1]);
    press.current = { x: ev.clientX, y: ev.clientY, hit, target: busyRef.current ? null : dragTargetAt(manifest, at[0], at[1]) };
    (ev.currentTarget as HTMLElement).setPointerCapture(ev.pointerId);
    ev.preventDefault();
  }

  function offset(ev: PointerEvent, p: Press): [number, number] | null {
    const box = img.current?.getBoundingClientRect();
    if (!box || !box.width || !box.height) return null;
    const px = ev.clientX - p.x;
    const py = ev.clientY - p.y;
    if (Math.hypot(px, py) < DRAG_THRESHOLD_PX) return null;
    return [px / box.width, py / box.height];
  }

  function onPointerMove(ev: PointerEvent) {
    const p = press.current;
    const stage = ev.currentTarget as HTMLElement;
    if (!p) {
      const at = fractionAt(ev);
      stage.style.cursor = at && !busyRef.current && dragTargetAt(manifest, at[0], at[1]) ? 'move' : 'crosshair';
      return;
    }
    if (!p.target) return;
    const d = offset(ev, p);
    setMoving(d ? { target: p.target, dx: d[0], dy: d[1] } : null);
  }

  function onPointerUp(ev: PointerEvent) {
    const p = press.current;
    press.current = null;
    setMoving(null);
    if (!p) return;
    const d = p.target ? offset(ev, p) : null;
    if (p.target && d) {
      setSelected(p.target.gid);
      apply(withEdit(committed, p.target.gid, p.target.prop, movedValue(p.target, d[0], d[1])));
      return;
    }
    setSelected(p.hit?.gid ?? null);
  }

  function onPointerCancel() {
    press.current = null;
    setMoving(null);
  }

  const refusedLines = rejected();
  const ghost = moving
    ? (() => {
        const [x, y, w, h] = moving.target.box;
        const pct = (v: number) => `${v * 100}%`;
        return { left: pct(x + moving.dx), top: pct(y + moving.dy), width: pct(w), height: pct(h) };
      })()
    : null;

  return (
    <main data-phase={busy ? 'busy' : snap ? 'ready' : 'waiting'} data-done={done}>
      <style>{`
        html, body { margin: 0; }
        body { font: 13px system-ui, sans-serif; color: #222; }
        main { display: flex; align-items: flex-start; gap: 12px; padding: 10px; box-sizing: border-box; }
        .figure { flex: 1 1 auto; min-width: 0; }
        .stage { position: relative; touch-action: none; user-select: none; cursor: crosshair; }
        .stage img { display: block; width: 100%; background: #fff; outline: 1px solid #ddd; -webkit-user-drag: none; }
        .ghost { position: absolute; box-sizing: border-box; border: 1px dashed #1a5fb4; background: rgba(26, 95, 180, 0.08); pointer-events: none; }
        aside { flex: 0 0 260px; width: 260px; min-width: 0; box-sizing: border-box; position: sticky; top: 10px;
          max-height: calc(100vh - 20px); overflow-y: auto; overflow-wrap: anywhere; }
        fieldset { border: 0; margin: 0; padding: 0; min-width: 0; display: flex; flex-direction: column; gap: 6px; }
        .row { display: flex; justify-content: space-between; gap: 6px; align-items: center; }
        .row input[type=text], .row input[type=number], .row select { width: 120px; flex: none; }
        .status { overflow-wrap: anywhere; }
        .status.failed, .rejected { color: #a51d2d; }
        .rejected { margin: 0; padding-left: 16px; }
        pre { white-space: pre-wrap; overflow-wrap: anywhere; font-size: 12px; background: #f6f6f6; padding: 6px; margin: 0;
          max-height: 240px; overflow: auto; }
        @media (max-width: 600px) {
          main { flex-direction: column; align-items: stretch; }
          aside { position: static; width: auto; flex: none; max-height: none; }
        }
      `}</style>
      <div class="figure">
        {source ? (
          <div class="stage" onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={onPointerUp}
            onPointerCancel={onPointerCancel}>
            <img ref={img} src={source} alt={snap?.stem ?? ''} draggable={false} />
            {ghost ? <div class="ghost" style={ghost} /> : null}
          </div>
        ) : null}
        <p class={failed ? 'status failed' : 'status'} data-status>{status()}</p>
      </div>
      {snap ? (
        <aside>
          <fieldset disabled={busy}>
            <strong>{snap.stem}</strong>
            <span data-edits>{editsText(lang, committed.length)}</span>
            {refusedLines.length ? (
              <div data-rejected>
                <span class="rejected">{tr(refusedLines.length === 1 ? 'rejected_one' : 'rejected_many', { n: refusedLines.length })}</span>
                <ul class="rejected">{refusedLines.map((line) => <li>{line}</li>)}</ul>
              </div>
            ) : null}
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
                    <Field key={`${el.gid}:${e.prop}:${done}`} e={e}
                      onCommit={(v) => apply(withEdit(committed, el.gid, e.prop, v))} />
                  ))
              : null}
            <button disabled={!committed.length} onClick={() => apply([])}>{tr('reset')}</button>
            <button onClick={() => run('quorvel_preflight', {}, (a) => preflightReport(lang, a, elementNamer(lang, manifest)), 'checking')}>{tr('preflight')}</button>
            <button onClick={() => run('quorvel_export', { formats: ['pdf'] }, (a) => exportReport(lang, a), 'exporting')}>
              {tr('exportPdf')}
            </button>
            {report ? <pre data-report>{report()}</pre> : null}
          </fieldset>
        </aside>
      ) : null}
    </main>
  );
}

render(<App host={new HostBridge()} />, document.getElementById('app')!);
