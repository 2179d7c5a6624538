// Publication rules in the figure editor: preflight of the figure on its
// own (at its own size) by the project's rules, its issues listed and the
// elements they name boxed on the figure, and the specification fix: the
// engine fixes the figure to the rules in one transaction and answers the
// full new override list, which becomes one undo step here.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { post } from '../api';
import { useShell } from '../context';
import { listText } from '../i18n';
import { ErrorView } from '../ErrorView';
import type { Manifest } from '../manifest';
import type { Patch } from '../patches';
import type { PanelEntry } from '../types';
import { detect } from './interference';
import { summarize, type Issue, type JsonObject, type Summary } from './issue';
import { run, specFromManifest } from './preflight';
import { choiceName, profileChoice, recalledChoice, specProfiles, type RulesChoice } from './rules';
import { blockingText, elementNamer, issueText, pt, type ElementNamer } from './texts';
import './publication.css';

export interface SpecfixAnswer {
  ok: boolean;
  exit: string;
  patches: Patch[];
  changes: { rule: string; gid: string; prop: string; before: unknown; after: unknown }[];
  skipped: { rule: string; gid: string; reason: string }[];
  adjustments: unknown[];
  unresolved: { rule: string; gid: string }[];
  blocking: { id: string; gids: string[]; bucket: string }[];
  worker_retired?: boolean;
  replay_required?: boolean;
}

// The issues of one figure judged at its own size, interference included.
export function figureIssues(manifest: Manifest, profile: JsonObject, panelId: string): Issue[] {
  const spec = specFromManifest(manifest, panelId, 'pdf', 1);
  return [...run(spec, profile), ...detect(manifest, profile, panelId)];
}

const shown = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v));

export function useFigureRules({ panel, manifest, list, onApply, onUndo }: {
  panel: PanelEntry;
  manifest: Manifest | null;
  list: Patch[];
  onApply: (next: Patch[]) => void;
  onUndo: () => void;
}) {
  const { pj, lang } = useShell();
  // The canvas's rules, else the store's default profile.
  const [fallback, setFallback] = useState<RulesChoice | null>(null);
  const choice = recalledChoice(pj) ?? fallback;
  useEffect(() => {
    if (recalledChoice(pj)) return;
    specProfiles()
      .then((list) => {
        const d = list.find((p) => p.is_default) ?? list[0];
        if (d) setFallback(profileChoice(d));
      })
      .catch(() => setFallback(null));
  }, [pj]);
  const [open, setOpen] = useState(false);
  const [focus, setFocus] = useState<number | null>(null);
  const [fix, setFix] = useState<SpecfixAnswer | null>(null);
  const [fixing, setFixing] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [report, setReport] = useState<{ issues: Issue[]; summary: Summary } | null>(null);

  // The report follows every new render while the list is open.
  useEffect(() => {
    if (!open || !manifest || !choice) return;
    try {
      const issues = figureIssues(manifest, choice.profile, panel.id);
      setReport({ issues, summary: summarize(issues) });
      setError(null);
    } catch (e) {
      setReport(null);
      setError(e);
    }
  }, [open, manifest, choice?.name]);

  const specfix = async () => {
    if (!choice) return;
    setFixing(true);
    setError(null);
    try {
      const a = await post<SpecfixAnswer>('/api/engine/specfix', { id: panel.id, patches: list, scale: 1, profile: choice.profile }, { pj });
      setFix(a);
      setOpen(true);
      if (a.ok && a.exit === 'done') onApply(a.patches);
    } catch (e) {
      setError(e);
    } finally {
      setFixing(false);
    }
  };

  const focused = report && focus !== null ? report.issues[focus] : null;
  const nameOf = elementNamer(lang, manifest);
  const boxedGids = new Set((focused ? [focused] : report?.issues ?? []).flatMap((i) => i.gids));

  const bar = (
    <div class="figure-rules" data-role="figure-rules">
      <button type="button" data-action="figure-preflight" aria-pressed={open} disabled={!choice} title={choice ? choiceName(lang, choice) : pt(lang, 'specfix_need_rules')}
        onClick={() => setOpen((v) => !v)}>
        {pt(lang, 'preflight_run')}
      </button>
      <button type="button" data-action="specfix" disabled={!choice || fixing || !manifest} onClick={() => void specfix()}>
        {fixing ? pt(lang, 'specfix_running') : pt(lang, 'specfix_run')}
      </button>
      <span class="muted small">{choice ? choiceName(lang, choice) : pt(lang, 'specfix_need_rules')}</span>
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
      {fix ? <FixResult fix={fix} nameOf={nameOf} onUndo={() => { onUndo(); setFix(null); }} /> : null}
      {open && report ? (
        <div class="issues" data-role="figure-issues" data-blocking={report.summary.blocking ? 'true' : 'false'}>
          {report.summary.blocking ? <p class="notice warn">{blockingText(lang, report.summary.counts.error)}</p> : null}
          {report.issues.length === 0 ? <p data-role="preflight-clean">{pt(lang, 'preflight_none')}</p> : null}
          <ul>
            {report.issues.map((i, n) => (
              <li key={n}>
                <button type="button" class={`issue sev-${i.severity}${focus === n ? ' focused' : ''}`} data-issue-id={i.id} data-severity={i.severity}
                  aria-pressed={focus === n} onClick={() => setFocus(focus === n ? null : n)}>
                  <span class="sev">{pt(lang, `sev_${i.severity}` as 'sev_error')}</span> {issueText(lang, i, nameOf)}
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </div>
  );

  // Boxes of the named elements over the figure (figure fractions).
  const overlay: JSX.Element | null =
    open && report && manifest ? (
      <>
        {(manifest.elements ?? [])
          .filter((e) => boxedGids.has(e.gid) && Array.isArray(e.bbox) && e.bbox.length === 4)
          .map((e) => {
            const [x, y, w, h] = e.bbox!;
            return <div key={e.gid} class="issue-box" data-issue-gid={e.gid}
              style={{ left: `${x * 100}%`, top: `${y * 100}%`, width: `${w * 100}%`, height: `${h * 100}%` }} />;
          })}
      </>
    ) : null;

  return { bar, overlay };
}

// The changes a fix made, each element named as the figure names it where
// `nameOf` knows it (its id stays beside it for the ones it does not).
export function FixResult({ fix, onUndo, nameOf = () => null }: { fix: SpecfixAnswer; onUndo: () => void; nameOf?: ElementNamer }) {
  const { lang } = useShell();
  const named = (gid: string) => nameOf(gid) ?? gid;
  const applied = fix.ok && fix.exit === 'done';
  return (
    <div class="specfix" data-role="specfix" data-exit={fix.exit} data-ok={fix.ok ? 'true' : 'false'}>
      <p>
        {applied
          ? pt(lang, 'specfix_done', { n: fix.changes.length })
          : fix.exit === 'nothing_to_do'
            ? pt(lang, 'specfix_nothing')
            : pt(lang, 'specfix_failed', { exit: fix.exit })}
        {applied ? <button type="button" class="link" data-action="specfix-undo" onClick={onUndo}>{pt(lang, 'specfix_undo')}</button> : null}
      </p>
      {fix.changes.length ? (
        <table data-role="specfix-changes">
          <caption>{pt(lang, 'specfix_changes')}</caption>
          <tbody>
            {fix.changes.map((c, i) => (
              <tr key={i} data-rule={c.rule} data-gid={c.gid}>
                <td>{c.rule}</td><td title={c.gid}>{nameOf(c.gid) ?? <code>{c.gid}</code>}</td><td>{c.prop}</td><td>{shown(c.before)} → {shown(c.after)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {fix.skipped.length ? (
        <p class="muted small" data-role="specfix-skipped">
          {pt(lang, 'specfix_skipped')}: {fix.skipped.map((s) => `${s.rule} ${named(s.gid)} (${s.reason})`).join('; ')}
        </p>
      ) : null}
      {fix.unresolved.length ? (
        <p class="muted small">{pt(lang, 'specfix_unresolved')}: {fix.unresolved.map((s) => `${s.rule} ${named(s.gid)}`).join('; ')}</p>
      ) : null}
      {fix.blocking.length ? (
        <p class="muted small">{pt(lang, 'specfix_blocking')}: {fix.blocking.map((b) => `${b.id} ${listText(lang, b.gids.map(named))} (${b.bucket})`).join('; ')}</p>
      ) : null}
    </div>
  );
}
