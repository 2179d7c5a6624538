// Publication rules on the canvas: pick a profile or a journal (the canvas
// keeps a snapshot of it), see the column widths and minimum sizes it
// implies, run preflight over the canvas and see each issue listed, its
// objects marked on the page and its elements boxed inside their panels.

import type { JSX } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { post } from '../api';
import { useShell } from '../context';
import { historyOf } from '../Editor';
import { loadEdits, saveEdits } from '../edits';
import type { PanelPreviews } from '../canvas/panelpreviews';
import { normalizePatches, sameValue } from '../patches';
import { FixResult, type SpecfixAnswer } from './FigureRules';
import { panelNames } from '../export/errors';
import { errorText, listText } from '../i18n';
import { isScriptPanel } from '../PanelGrid';
import type { PanelEntry, RenderAnswer } from '../types';
import type { Manifest } from '../manifest';
import { canvasSpec, fileOfPanel, panelScale, type PanelFacts, type SpecCanvas, type SpecObject } from './canvasfigure';
import { detect } from './interference';
import { get as member, isObject, summarize, type Issue, type JsonObject, type Summary } from './issue';
import { affects, effectiveRules, qualifierOf, searchJournals, sourceLink, type Catalog } from './journals';
import { run } from './preflight';
import { choiceName, columnLabel, isChoice, profileName, journalChoice, profileColumns, profileChoice, rememberChoice, specProfiles, syncedCatalog, withJournalRules, type ProfileRecord, type RulesChoice } from './rules';
import { blockingText, elementNamer, issueText, pt } from './texts';
import { ProfileManager } from './ProfileManager';
import './publication.css';

export interface RulesCanvas extends SpecCanvas {
  publication?: unknown;
}

interface Report {
  issues: Issue[];
  summary: Summary;
  manifests: Map<string, JsonObject | null>;
  facts: Map<string, PanelFacts>;
  // The canvas the report judged, to tell a stale report.
  judged: string;
}

export const SEVERITY_ORDER = ['error', 'warn', 'not_verifiable', 'suggestion'];

// The implied limits of a profile, for the summary beside the canvas.
export function impliedLimits(profile: JsonObject) {
  const n = (k: string) => (typeof profile[k] === 'number' ? (profile[k] as number) : null);
  return { columns: profileColumns(profile), min: n('min_effective_font_size_pt'), floor: n('absolute_min_font_size_pt'), dpi: n('min_raster_dpi') };
}

// The worst severity an issue list gives each object id.
export function hitsByObject(issues: Issue[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const i of issues)
    for (const id of i.object_ids) {
      const cur = out.get(id);
      if (!cur || SEVERITY_ORDER.indexOf(i.severity) < SEVERITY_ORDER.indexOf(cur)) out.set(id, i.severity);
    }
  return out;
}

// `previews`, when given, takes each edited figure drawn for preflight as
// the picture its panel shows, and a report is shown only once those
// pictures are: the marks of a fixed panel never move before the panel is
// drawn again.
export function useCanvasRules(canvas: RulesCanvas, panels: PanelEntry[], commit: (c: RulesCanvas) => void, previews?: PanelPreviews) {
  const { pj, lang, report } = useShell();
  const [profiles, setProfiles] = useState<ProfileRecord[]>([]);
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<Report | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [focus, setFocus] = useState<number | null>(null);
  const [managing, setManaging] = useState(false);
  const [epoch, setEpoch] = useState(0);
  const [fix, setFix] = useState<{ panel: string; answer: SpecfixAnswer } | null>(null);
  const [fixing, setFixing] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const choice: RulesChoice | null = isChoice(canvas.publication) ? canvas.publication : null;

  useEffect(() => {
    specProfiles().then(setProfiles).catch(report);
  }, [epoch]);
  useEffect(() => {
    syncedCatalog().then(setCatalog).catch(report);
  }, []);
  // The figure editor judges by the canvas's rules.
  useEffect(() => rememberChoice(pj, choice), [pj, JSON.stringify(choice)]);

  const pick = async (value: string) => {
    try {
      let next: RulesChoice | null = null;
      if (value.startsWith('p:')) {
        const r = profiles.find((p) => p.id === value.slice(2));
        if (r) next = profileChoice(r);
      } else if (value.startsWith('j:') && catalog) {
        const id = value.slice(2);
        const cat = await withJournalRules(catalog, id);
        setCatalog(cat);
        next = journalChoice(cat, id);
      }
      const c: RulesCanvas = { ...canvas };
      if (next) c.publication = next;
      else delete c.publication;
      commit(c);
      setResult(null);
    } catch (e) {
      report(e);
    }
  };

  const preflight = async () => {
    if (!choice) return;
    setBusy(true);
    setFailure(null);
    try {
      const facts = new Map<string, PanelFacts>();
      const manifests = new Map<string, JsonObject | null>();
      const files = [...new Set(canvas.objects.filter((o) => o.type === 'panel').map((o) => fileOfPanel(o.id)))];
      const shown: Promise<void>[] = [];
      for (const id of files) {
        const entry = panels.find((p) => p.id === id);
        if (!entry) continue;
        const f: PanelFacts = { kind: entry.kind, native_w_mm: entry.native_w_mm, px_w: entry.px_w, manifest: null };
        if (entry.kind !== 'raster' && isScriptPanel(entry)) {
          try {
            const list = historyOf(pj!, entry).list;
            const edits = loadEdits(pj!, id);
            const edited = !!previews && !!edits && edits.length > 0 && sameValue(normalizePatches(edits), normalizePatches(list));
            const a = await post<RenderAnswer>('/api/engine/render', { id, patches: list, purpose: 'foreground', inline_svg: edited }, { pj });
            f.manifest = (a.manifest ?? null) as unknown as JsonObject | null;
            if (edited) shown.push(previews!.accept(id, list, a));
          } catch (e) {
            f.render_error = errorText(lang, e as { code: string; message: string }) || String(e);
          }
        }
        manifests.set(id, f.manifest ?? null);
        facts.set(id, f);
      }
      await Promise.all(shown);
      const spec = canvasSpec(canvas, (id) => facts.get(id));
      const issues = run(spec, choice.profile);
      for (const p of spec.panels as JsonObject[])
        if (p.hidden !== true && p.kind !== 'raster' && isObject(p.manifest)) issues.push(...detect(p.manifest, choice.profile, String(p.id)));
      setResult({ issues, summary: summarize(issues), manifests, facts, judged: JSON.stringify(canvas) });
      setFocus(null);
    } catch (e) {
      setResult(null);
      setFailure(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  // The fix of one placed panel at the scale it shows on the page; its
  // answered list becomes one step of that figure's edit history.
  const fixPanel = async (objectId: string) => {
    const o = canvas.objects.find((x) => x.id === objectId);
    const entry = panels.find((p) => p.id === fileOfPanel(objectId));
    if (!o || !entry || !choice || !result) return;
    setFixing(objectId);
    try {
      const history = historyOf(pj!, entry);
      const scale = panelScale(o, result.facts.get(entry.id));
      const answer = await post<SpecfixAnswer>('/api/engine/specfix', { id: entry.id, patches: history.list, scale, profile: choice.profile }, { pj });
      if (answer.ok && answer.exit === 'done' && history.replace(answer.patches)) saveEdits(pj!, entry.id, history.list, entry.baked_overrides ?? []);
      setFix({ panel: objectId, answer });
      await preflight();
    } catch (e) {
      report(e);
    } finally {
      setFixing(null);
    }
  };
  const undoFix = async () => {
    const entry = fix ? panels.find((p) => p.id === fileOfPanel(fix.panel)) : undefined;
    setFix(null);
    if (!entry) return;
    const history = historyOf(pj!, entry);
    if (history.undo()) saveEdits(pj!, entry.id, history.list, entry.baked_overrides ?? []);
    await preflight();
  };
  const fixable = (i: Issue) => {
    const id = i.object_ids[0];
    const entry = id ? panels.find((p) => p.id === fileOfPanel(id)) : undefined;
    return i.severity !== 'suggestion' && FIXABLE.includes(i.id) && !!entry && entry.kind !== 'raster' && isScriptPanel(entry) ? id : null;
  };

  const hits = useMemo(() => hitsByObject(result && focus !== null ? [result.issues[focus]] : result?.issues ?? []), [result, focus]);
  const focused = result && focus !== null ? result.issues[focus] : null;
  const limits = choice ? impliedLimits(choice.profile) : null;
  const selectValue = choice ? (choice.journal_id ? `j:${choice.journal_id}` : `p:${choice.profile_id}`) : '';

  const side = (
    <section class="rules" data-role="rules">
      <h3>{pt(lang, 'rules')}</h3>
      {catalog && Object.keys(catalog.journals ?? {}).length > 8 ? (
        <input type="search" data-role="journal-search" placeholder={pt(lang, 'rules_journal_search')} value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
      ) : null}
      <select data-action="pick-rules" value={selectValue} onChange={(e) => void pick((e.target as HTMLSelectElement).value)}>
        <option value="">—</option>
        <optgroup label={pt(lang, 'rules_profile')}>
          {profiles.map((p) => <option key={p.id} value={`p:${p.id}`}>{profileName(lang, p)}</option>)}
        </optgroup>
        {catalog ? (
          <optgroup label={pt(lang, 'rules_journal')}>
            {searchJournals(catalog, query).map((j) => <option key={j.journal_id} value={`j:${j.journal_id}`}>{j.label}</option>)}
          </optgroup>
        ) : null}
      </select>
      <button type="button" class="link" data-action="manage-profiles" onClick={() => setManaging(true)}>{pt(lang, 'profiles_manage')}</button>
      {choice && limits ? (
        <div class="rules-limits" data-role="rules-limits">
          <p class="muted">{choiceName(lang, choice)}</p>
          {limits.columns.length ? (
            <p data-role="rules-columns">
              {pt(lang, 'rules_columns')}: {limits.columns.map((c) => `${columnLabel(c.label, lang, c.id)} ${c.width_mm} mm`).join(' / ')}
            </p>
          ) : null}
          {limits.min !== null ? <p data-role="rules-min-font">{pt(lang, 'rules_min_font', { min: limits.min, floor: limits.floor ?? limits.min })}</p> : null}
          {limits.dpi !== null ? <p>{pt(lang, 'rules_min_dpi', { dpi: limits.dpi })}</p> : null}
          <p class="muted small">{pt(lang, 'rules_snapshot')}</p>
        </div>
      ) : null}
      {choice?.journal_id && catalog ? <JournalRules catalog={catalog} journalId={choice.journal_id} /> : null}
      <button type="button" data-action="run-preflight" disabled={!choice || busy} onClick={() => void preflight()}>
        {busy ? pt(lang, 'preflight_running') : pt(lang, 'preflight_run')}
      </button>
      {failure ? <p class="notice warn" data-role="preflight-failed">{pt(lang, 'preflight_failed', { message: failure })}</p> : null}
      {fix ? <FixResult fix={fix.answer} onUndo={() => void undoFix()} /> : null}
      {result ? (
        <IssueList result={result} focus={focus} onFocus={setFocus} stale={result.judged !== JSON.stringify(canvas)}
          fixable={fixable} fixing={fixing} onFix={(id) => void fixPanel(id)} objects={canvas.objects} />
      ) : null}
      {managing ? <ProfileManager onClose={() => { setManaging(false); setEpoch((n) => n + 1); }} /> : null}
    </section>
  );

  // Column guides from the page's left edge, and the objects an issue hits.
  const layer = (
    <>
      {limits
        ? limits.columns.map((c) => (
            <div key={c.id} class="column-guide" data-column={c.id} data-width={c.width_mm}
              style={{ left: `${(c.width_mm / canvas.page_w_mm) * 100}%` }}>
              <span>{columnLabel(c.label, lang, c.id)} {c.width_mm} mm</span>
            </div>
          ))
        : null}
    </>
  );

  const hitOf = (id: string) => hits.get(id);

  // Boxes of the elements an issue names, inside the panel's own image
  // (figure fractions of the whole source, as the image is placed).
  const overlayFor = (o: SpecObject, imageStyle: Record<string, string>): JSX.Element | null => {
    if (!result || o.type !== 'panel') return null;
    const chosen = focused ? [focused] : result.issues;
    const gids = new Set<string>();
    for (const i of chosen) if (i.object_ids.includes(o.id)) for (const g of i.gids) gids.add(g);
    if (!gids.size) return null;
    const m = result.manifests.get(fileOfPanel(o.id));
    const els = Array.isArray(member(m, 'elements')) ? (member(m, 'elements') as JsonObject[]) : [];
    return (
      <div class="issue-boxes" style={imageStyle}>
        {els
          .filter((e) => gids.has(String(e.gid)) && Array.isArray(e.bbox) && e.bbox.length === 4)
          .map((e) => {
            const [x, y, w, h] = e.bbox as number[];
            return <div key={String(e.gid)} class="issue-box" data-issue-gid={String(e.gid)}
              style={{ left: `${x * 100}%`, top: `${y * 100}%`, width: `${w * 100}%`, height: `${h * 100}%` }} />;
          })}
      </div>
    );
  };

  return { side, layer, hitOf, overlayFor, blocking: result?.summary.blocking ?? false, catalog, choice };
}

// The rules the engine's fix knows how to repair.
const FIXABLE = ['font-below-absolute-floor', 'font-too-small', 'font-too-large', 'legend-font-size', 'font-family-substituted',
  'line-width-off-preset', 'tick-direction', 'legend-frame', 'spines-not-enclosed', 'text-weight-policy', 'element-outside-figure'];

// Issues about a panel's file itself: each names the panel and the file.
const FILE_ISSUES = ['missing-asset', 'render-error'];

function IssueList({ result, focus, onFocus, stale, fixable, fixing, onFix, objects }: {
  result: Report;
  focus: number | null;
  onFocus: (i: number | null) => void;
  stale: boolean;
  fixable: (i: Issue) => string | null;
  fixing: string | null;
  onFix: (objectId: string) => void;
  objects: readonly SpecObject[];
}) {
  const { lang } = useShell();
  const c = result.summary.counts;
  return (
    <div class="issues" data-role="issues" data-blocking={result.summary.blocking ? 'true' : 'false'}>
      {stale ? <p class="muted small" data-role="preflight-stale">{pt(lang, 'preflight_stale')}</p> : null}
      {result.summary.blocking ? (
        <p class="notice warn" data-role="preflight-blocking">{blockingText(lang, c.error)}</p>
      ) : null}
      <p class="muted small">{pt(lang, 'preflight_counts', c)}</p>
      {result.issues.length === 0 ? <p data-role="preflight-clean">{pt(lang, 'preflight_none')}</p> : null}
      <ul>
        {result.issues.map((i, n) => (
          <li key={n}>
            <button type="button" class={`issue sev-${i.severity}${focus === n ? ' focused' : ''}`} data-issue-id={i.id}
              data-severity={i.severity} aria-pressed={focus === n} onClick={() => onFocus(focus === n ? null : n)}>
              <span class="sev">{pt(lang, `sev_${i.severity}` as 'sev_error')}</span> {issueText(lang, i, elementNamer(lang, (result.manifests.get(fileOfPanel(i.object_ids[0] ?? '')) ?? null) as Manifest | null))}
              {FILE_ISSUES.includes(i.id)
                ? [...new Set(i.object_ids.map(fileOfPanel))].map((file) => (
                    <span key={file} class="issue-subject" data-role="issue-subject" data-figure={file}>
                      {' '}{pt(lang, 'issue_panel_file', { panel: listText(lang, panelNames(objects, file)) || file, file })}
                    </span>
                  ))
                : null}
            </button>
            {fixable(i) ? (
              <button type="button" class="link" data-action="canvas-specfix" data-panel={fixable(i)!} disabled={fixing !== null}
                onClick={() => onFix(fixable(i)!)}>
                {fixing === fixable(i) ? pt(lang, 'specfix_running') : pt(lang, 'specfix_run')}
              </button>
            ) : null}
          </li>
        ))}
      </ul>
    </div>
  );
}

// The content-addressed snapshot of the page a rule was quoted from.
function snapshotFile(v: unknown): string | null {
  const f = isObject(v) ? v.file : null;
  return typeof f === 'string' && /^snapshots\/[0-9a-f]{64}\.webp$/.test(f) ? f : null;
}

function JournalRules({ catalog, journalId }: { catalog: Catalog; journalId: string }) {
  const { lang } = useShell();
  const rules = effectiveRules(catalog, journalId);
  if (!rules.length) return null;
  return (
    <details class="journal-rules" data-role="journal-rules">
      <summary>{pt(lang, 'rules_journal_rules')}</summary>
      <ul>
        {rules.map((r) => {
          const link = sourceLink(r.source, typeof r.rule.anchor === 'string' ? r.rule.anchor : '');
          const url = link.startsWith('https://') ? link : '';
          const a = affects(r);
          return (
            <li key={r.key} data-rule={r.key} data-affects={a}>
              <code>{r.key}</code> {r.unset ? '—' : JSON.stringify(r.rule.value)}{' '}
              <span class="muted">({qualifierOf(r.rule)}, {pt(lang, `rules_affects_${a}` as 'rules_affects_info')})</span>
              <blockquote>{String(r.rule.quote ?? '')}</blockquote>
              {snapshotFile(r.rule.snapshot) ? (
                <img class="rule-snapshot" alt="" loading="lazy" data-role="rule-snapshot"
                  src={`/api/journal-catalog/assets/${snapshotFile(r.rule.snapshot)}`} />
              ) : null}
              {url ? <a href={url} target="_blank" rel="noopener noreferrer">{pt(lang, 'rules_source')}</a> : null}
            </li>
          );
        })}
      </ul>
    </details>
  );
}
