// The read-only check of a project, made when the folder is opened or
// restored and again on the user's word: which scripts it holds and which
// can draw a figure, how many figures can be browsed already, which
// interpreters the disk suggests and where dependencies are declared. It
// runs nothing; a target's Run starts that script's preparation session.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { ScriptRun } from '../prep/ScriptRun';
import { hasScriptText, st } from '../scripts/texts';

interface ScanTarget {
  script: string;
  role: string;
  registered: boolean;
  linked: boolean | null;
}

export interface ScanSnapshot {
  scan_id: string;
  observation_seq: number;
  state: string;
  outcome?: { kind: string; code?: string };
  found?: { scripts: number; assets: number };
  scripts?: unknown[];
  targets?: ScanTarget[];
  default_target?: string | null;
  assets?: { count: number };
  environment?: { candidates?: unknown[]; truncated?: boolean };
  dependencies?: { files?: string[]; requirements?: number };
}

const BASE = '/api/project/scan';

// Asks for the project's check: once a folder is claimed or restored, and
// again when the user asks (`force`).
export function startProjectScan(pj: string, reason: 'claim' | 'restore' | 'manual', force = false): Promise<ScanSnapshot> {
  return post<ScanSnapshot>(BASE, { reason, force }, { pj });
}

export function ProjectScan() {
  const { pj, lang, hub } = useShell();
  const [snap, setSnap] = useState<ScanSnapshot | null>(null);
  const [none, setNone] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const read = () =>
    get<ScanSnapshot>(BASE, { pj })
      .then((s) => {
        setSnap((cur) => (cur && cur.scan_id === s.scan_id && cur.observation_seq > s.observation_seq ? cur : s));
        setNone(false);
      })
      .catch((e) => {
        if (e instanceof ApiError && e.code === 'project_scan_not_started') setNone(true);
        else setError(e);
      });
  useEffect(() => {
    void read();
    return hub.subscribe((name) => {
      if (name === 'project.scan' || name === 'stream.reconnected') void read();
    });
  }, [pj, hub]);
  const act = async (what: 'rescan' | 'cancel') => {
    setError(null);
    try {
      setSnap(what === 'rescan' ? await startProjectScan(pj!, 'manual', true) : await post<ScanSnapshot>(`${BASE}/cancel`, {}, { pj }));
      setNone(false);
    } catch (e) {
      setError(e);
    }
  };
  const outcomeKey = `scan_outcome_${snap?.outcome?.kind ?? ''}`;
  const targets = (snap?.targets ?? []).filter((t) => !t.registered);
  return (
    <section class="project-scan" data-role="project-scan" data-state={snap?.state ?? (none ? 'none' : '')}>
      <h4>{st(lang, 'scan_title')}</h4>
      {none ? <p class="muted">{st(lang, 'scan_none')}</p> : null}
      {snap ? (
        <p data-role="scan-outcome" data-outcome={snap.outcome?.kind ?? ''}>
          {hasScriptText(outcomeKey) ? st(lang, outcomeKey) : snap.outcome?.kind}
          {' · '}
          {st(lang, 'scan_counts', {
            scripts: snap.scripts?.length ?? snap.found?.scripts ?? 0,
            assets: snap.assets?.count ?? snap.found?.assets ?? 0,
            pythons: snap.environment?.candidates?.length ?? 0,
            files: snap.dependencies?.files?.length ?? 0,
          })}
        </p>
      ) : null}
      {targets.length ? (
        <ul class="entries">
          {targets.map((t) => (
            <li key={t.script} data-scan-target={t.script}>
              <code>{t.script}</code>
              {snap?.default_target === t.script ? <span class="badge">{st(lang, 'scan_default')}</span> : null}
              <ScriptRun script={t.script} onFinished={() => void act('rescan')} />
            </li>
          ))}
        </ul>
      ) : null}
      {snap?.state === 'running' ? (
        <button type="button" data-action="scan-cancel" onClick={() => void act('cancel')}>{st(lang, 'scan_cancel')}</button>
      ) : (
        <button type="button" data-action="scan-again" onClick={() => void act('rescan')}>{st(lang, 'scan_again')}</button>
      )}
      {error ? <ErrorView error={error} /> : null}
    </section>
  );
}
