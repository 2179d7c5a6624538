import { describe, expect, it } from 'vitest';
import { ApiError } from '../api';
import {
  candidateOf,
  convertStartBody,
  decisionBody,
  defaultOriginal,
  hintedLibrary,
  hintedOriginal,
  languageOf,
  originalChoices,
  pollsAgain,
  resumeDelay,
  startConvert,
  viewOfRead,
  type ConvertCalls,
  type ConvertStatus,
} from './convert';

describe('conversion start', () => {
  it.each([
    ['fig.py', 'pillow', { script: 'fig.py', source_language: 'python', library: 'pillow' }],
    ['sub/fig.R', null, { script: 'sub/fig.R', source_language: 'r' }],
    ['fig.r', 'pillow', { script: 'fig.r', source_language: 'r' }],
    ['fig.m', null, { script: 'fig.m', source_language: 'matlab' }],
    ['fig.py', null, null],
    ['fig.py', 'matplotlib', null],
    ['fig.txt', 'pillow', null],
    ['fig.PY', 'pillow', null],
  ])('%s with %s', (script, library, expected) => {
    const body = convertStartBody({ script, library, rid: 'web-abcdefgh' });
    if (expected === null) return expect(body).toBeNull();
    // R and MATLAB never carry a library: the engine refuses one.
    expect(body).toEqual({ ...expected, client_request_id: 'web-abcdefgh' });
  });

  it('names the original image and the connection only when given', () => {
    expect(convertStartBody({ script: 'a.py', library: 'svg', original: 'a.png', connection: 'c1', rid: 'web-abcdefgh' })).toMatchObject({ path: 'a.png', connection: 'c1' });
    expect(languageOf('x/y.m')).toBe('matlab');
  });

  it('takes the library and the original from the hint of a run that drew no figure', () => {
    const hint = { kind: 'raster_script', library: 'opencv', in_project: true, path: 'out/fig.png' };
    expect([hintedLibrary(hint), hintedOriginal(hint)]).toEqual(['opencv', 'out/fig.png']);
    expect(hintedOriginal({ ...hint, in_project: false })).toBeNull();
    expect(hintedLibrary({ library: 'matplotlib' })).toBe('');
    expect([hintedLibrary(null), hintedOriginal(null)]).toEqual(['', null]);
  });

  it('offers the bitmaps no script draws as the original, the one named like the script first', () => {
    const panels = [
      { id: 'sub/plot.png', kind: 'raster' },
      { id: 'sub/draw.png', kind: 'raster' },
      { id: 'draw.png', kind: 'raster' },
      { id: 'sub/draw.pdf', kind: 'pdf' },
      { id: 'sub/made.png', kind: 'raster', script: 'sub/made.py' },
      { id: 'sub/draw.jpg', kind: 'raster', script: 'sub/draw.py' },
      { id: 'sub/draw.svg', kind: 'svg' },
    ];
    const choices = originalChoices(panels, 'sub/draw.py');
    expect(choices).toEqual(['sub/draw.jpg', 'sub/draw.png', 'draw.png', 'sub/plot.png']);
    expect(defaultOriginal(null, choices, 'sub/draw.py')).toBe('sub/draw.jpg');
    expect(defaultOriginal(null, originalChoices(panels, 'other.py'), 'other.py')).toBe('');
    expect(defaultOriginal({ in_project: true, path: 'out.png' }, choices, 'sub/draw.py')).toBe('out.png');
  });

  const calls = (start: ConvertCalls['start'], request: ConvertCalls['request']) => {
    const seen: string[] = [];
    return {
      seen,
      calls: {
        start: (b: Record<string, unknown>) => (seen.push('start'), start(b)),
        request: (rid: string) => (seen.push('request ' + rid), request(rid)),
      } as ConvertCalls,
    };
  };
  const body = { script: 'fig.py', library: 'pillow', client_request_id: 'web-rid00001' };

  it('asks about an unclear start instead of sending it again', async () => {
    const c = calls(
      () => Promise.reject(new ApiError(503, 'ai_request_unresolved', '')),
      () => Promise.resolve({ session: 'aaaaaaaaaaaa', script: 'fig.py', status: 'running' }),
    );
    expect(await startConvert(c.calls, body)).toEqual({ kind: 'started', session: 'aaaaaaaaaaaa', script: 'fig.py', deduped: true });
    expect(c.seen).toEqual(['start', 'request web-rid00001']);
  });

  it('keeps a start the engine never registered unresolved, and a refusal refused', async () => {
    const lost = calls(
      () => Promise.reject(new ApiError(0, 'network_error', '')),
      () => Promise.reject(new ApiError(404, 'ai_request_not_found', '')),
    );
    expect(await startConvert(lost.calls, body)).toMatchObject({ kind: 'unresolved', unknown: true });
    const refused = calls(
      () => Promise.reject(new ApiError(404, 'convert_disabled', '')),
      () => Promise.reject(new Error('not asked')),
    );
    expect(await startConvert(refused.calls, body)).toMatchObject({ kind: 'refused' });
    expect(refused.seen).toEqual(['start']);
  });
});

const status = (state: string, more: Partial<ConvertStatus> = {}): ConvertStatus => ({
  session: 'aaaaaaaaaaaa',
  state,
  script: 'fig.py',
  target_name: 'fig_matplotlib.py',
  library: 'pillow',
  source_language: 'python',
  installed: [],
  comparison: null,
  has_preview: false,
  adopted_script: null,
  adopt_adds: [],
  dependency_card: null,
  failure: null,
  ...more,
});

describe('candidate status', () => {
  it.each([
    [{ error: new ApiError(409, 'convert_not_ready', '') }, 'waiting', false],
    [{ error: new ApiError(404, 'convert_not_found', '') }, 'gone', false],
    [{ error: new ApiError(500, 'internal_error', '') }, 'error', false],
    [{ status: status('resuming') }, 'status', true],
    [{ status: status('ready') }, 'status', false],
    [{ status: status('awaiting_dependencies') }, 'status', false],
  ])('%o reads as %s', (read, kind, again) => {
    const v = viewOfRead(read);
    expect(v.kind).toBe(kind);
    if (v.kind !== 'error') expect(pollsAgain(v)).toBe(again);
  });

  it('reads a resume again soon, then every few seconds', () => {
    expect([0, 1, 2, 3, 10].map(resumeDelay)).toEqual([0.5, 1, 2, 4, 5]);
  });

  it('echoes exactly the digest of the card shown, and offers no install without one', () => {
    expect(decisionBody('install', { impact_digest: 'd1', packages: ['numpy'] })).toEqual({ action: 'install', impact_digest: 'd1' });
    expect(decisionBody('install', { packages: ['numpy'] })).toBeNull();
    expect(decisionBody('install', { impact_digest: '' })).toBeNull();
    expect(decisionBody('install', null)).toBeNull();
    expect(decisionBody('replan', { impact_digest: 'd1' })).toEqual({ action: 'replan' });
  });
});

describe('history rows', () => {
  it.each([
    [{ id: 'aaaaaaaaaaaa' }, 'aaaaaaaaaaaa'],
    [{ id: 'aaaaaaaaaaaa', parent_task_id: null }, 'aaaaaaaaaaaa'],
    [{ id: 'aaaaaaaaaaaa', parent_task_id: '' }, 'aaaaaaaaaaaa'],
    // The correction session of a resumed conversion shows the first one's candidate.
    [{ id: 'bbbbbbbbbbbb', parent_task_id: 'aaaaaaaaaaaa' }, 'aaaaaaaaaaaa'],
  ])('%o shows the candidate %s', (row, sid) => {
    expect(candidateOf(row)).toBe(sid);
  });
});
