import { describe, expect, test } from 'vitest';
import { isForeignFrame, summarizeFailure } from './failure';

const SYNTAX = `Traceback (most recent call last):
  File "/opt/quorvel/worker/worker.py", line 812, in build
    code = compile(source, path, "exec")
  File "/home/ana/figs/scatter.py", line 11
    plt.scatter(x, y
               ^
SyntaxError: '(' was never closed`;

const RUNTIME = `Traceback (most recent call last):
  File "/opt/quorvel/worker/worker.py", line 840, in build
    exec(code, ns)
  File "/home/ana/figs/plot.py", line 7, in <module>
    load("data.csv")
  File "/home/ana/figs/helpers.py", line 3, in load
    return np.loadtxt(p)
  File "/usr/lib/python3/dist-packages/numpy/lib/npyio.py", line 1373, in loadtxt
    arr = _read(fname)
FileNotFoundError: data.csv not found.`;

describe('summarizeFailure', () => {
  test.each([
    ['syntax error', SYNTAX, "SyntaxError: '(' was never closed", 'scatter.py', 11],
    ['error inside a library called from the user', RUNTIME, 'FileNotFoundError: data.csv not found.', 'helpers.py', 3],
    ['no frames', 'ValueError: bad', 'ValueError: bad', '', null],
  ])('%s', (_name, tb, headline, file, line) => {
    const s = summarizeFailure(tb, '/home/ana/figs')!;
    expect(s.headline).toBe(headline);
    expect(s.file).toBe(file);
    expect(s.line).toBe(line);
  });

  test('folds the worker and library frames, keeps the user frames and their source lines', () => {
    const s = summarizeFailure(RUNTIME, '/home/ana/figs')!;
    expect(s.frames).not.toContain('worker.py');
    expect(s.frames).not.toContain('npyio.py');
    expect(s.frames).not.toContain('_read(fname)');
    expect(s.frames).toContain('plot.py", line 7');
    expect(s.frames).toContain('return np.loadtxt(p)');
    expect(s.frames.endsWith('FileNotFoundError: data.csv not found.')).toBe(true);
  });

  test('empty or headless tracebacks give nothing', () => {
    expect(summarizeFailure('')).toBeNull();
    expect(summarizeFailure('Traceback (most recent call last):\n')).toBeNull();
  });

  test('foreign frames', () => {
    // With the project's folder, only its files are the user's, whatever
    // the folders are called.
    expect(isForeignFrame('/opt/quorvel/worker/worker.py', '/home/ana/worker')).toBe(true);
    expect(isForeignFrame('/home/ana/worker/plot.py', '/home/ana/worker/')).toBe(false);
    expect(isForeignFrame('/home/ana/workers/plot.py', '/home/ana/worker')).toBe(true);
    expect(isForeignFrame('C:\\Users\\ana\\figs\\plot.py', 'C:\\Users\\ana\\figs')).toBe(false);
    // Without it, the interpreter's own files and installed packages.
    expect(isForeignFrame('/usr/lib/python3.11/runpy.py')).toBe(true);
    expect(isForeignFrame('<frozen runpy>')).toBe(true);
    expect(isForeignFrame('/home/ana/figs/plot.py')).toBe(false);
    expect(isForeignFrame('C:\\Users\\ana\\figs\\plot.py')).toBe(false);
  });
});
