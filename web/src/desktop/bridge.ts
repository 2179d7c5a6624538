// The desktop window's commands and events. Inside quorvel-desktop the
// page finds the shell's bridge (`invoke`, `listen`); in a plain browser
// there is none, and the desktop controls are not shown at all.

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export interface DesktopBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => Promise<unknown>>;
}

export function desktopBridge(win: Window = window): DesktopBridge | null {
  const b = (win as unknown as { __QUORVEL_SHELL__?: DesktopBridge }).__QUORVEL_SHELL__;
  return b && typeof b.invoke === 'function' && typeof b.listen === 'function' ? b : null;
}

// How the engine ended, from the exit event's payload or the exit command's
// answer: "zero", "nonzero" or "signal"; null for anything else.
export function exitKindOf(value: unknown): 'zero' | 'nonzero' | 'signal' | null {
  const kind = value && typeof value === 'object' ? (value as { kind?: unknown }).kind : value;
  return kind === 'zero' || kind === 'nonzero' || kind === 'signal' ? kind : null;
}

// The shell's refusal of a command this window may not call (the remote
// window calls only a few).
export const NOT_IN_THIS_WINDOW = 'not_in_this_window';
export function refusedHere(e: unknown): boolean {
  return typeof e === 'string' && /^Command \S+ not allowed by ACL$/.test(e);
}

// A command's failure as text: the shell answers most errors as strings.
export function commandError(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && typeof (e as { code?: unknown }).code === 'string') return (e as { code: string }).code;
  return String((e as Error)?.message ?? e);
}
