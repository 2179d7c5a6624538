// A script failure as a user reads it: the exception and the user's own
// line first ("SyntaxError: '(' was never closed — scatter.py line 11"),
// then the frames of the user's files; the frames of the engine's worker
// and of the interpreter's libraries are folded away.

export interface FailureSummary {
  headline: string; // "SyntaxError: '(' was never closed"
  file: string; // "scatter.py", or '' when no frame is the user's
  line: number | null;
  frames: string; // the traceback with only the user's frames
}

const FRAME = /^\s*File "([^"]+)", line (\d+)/;

function baseName(p: string): string {
  const parts = p.split(/[\\/]/);
  return parts[parts.length - 1] || p;
}

function normal(p: string): string {
  return p.replace(/\\/g, '/').replace(/\/+$/, '');
}

// A frame of the engine's own worker or of an installed library, not of
// the user's files: with the project's folder known, every file outside it;
// otherwise the interpreter's own and installed libraries.
export function isForeignFrame(file: string, projectDir?: string): boolean {
  if (file.startsWith('<')) return true;
  if (projectDir) return !normal(file).startsWith(normal(projectDir) + '/');
  return /[\\/](site-packages|dist-packages|lib[\\/]python\d[\d.]*)[\\/]/.test(file);
}

export function summarizeFailure(traceback: string, projectDir?: string): FailureSummary | null {
  const lines = traceback.replace(/\r\n/g, '\n').split('\n');
  while (lines.length && !lines[lines.length - 1].trim()) lines.pop();
  // The exception is the last line that is not indented.
  let headline = '';
  for (let i = lines.length - 1; i >= 0; i--) {
    if (lines[i] && !/^\s/.test(lines[i])) {
      headline = lines[i].trim();
      break;
    }
  }
  if (!headline || headline.startsWith('Traceback')) return null;
  const kept: string[] = [];
  let file = '';
  let line: number | null = null;
  let skipping = false;
  for (const text of lines) {
    const m = FRAME.exec(text);
    if (m) {
      skipping = isForeignFrame(m[1], projectDir);
      if (!skipping) {
        // The last of the user's frames is where it failed.
        file = baseName(m[1]);
        line = Number(m[2]);
      }
    } else if (!/^\s/.test(text)) {
      skipping = false;
    }
    if (!skipping) kept.push(text);
  }
  return { headline, file, line, frames: kept.join('\n') };
}
