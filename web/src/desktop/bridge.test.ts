import { describe, expect, it } from 'vitest';
import { commandError, desktopBridge, exitKindOf, refusedHere } from './bridge';

describe('the desktop bridge', () => {
  it('is found only where the shell put one', () => {
    expect(desktopBridge({} as Window)).toBeNull();
    expect(desktopBridge({ __QUORVEL_SHELL__: { invoke: 1 } } as unknown as Window)).toBeNull();
    const b = { invoke: async () => null, listen: async () => async () => null };
    expect(desktopBridge({ __QUORVEL_SHELL__: b } as unknown as Window)).toBe(b);
  });

  it('reads how the engine ended from the event and from the command', () => {
    expect(exitKindOf({ kind: 'signal' })).toBe('signal');
    expect(exitKindOf('nonzero')).toBe('nonzero');
    expect(exitKindOf(null)).toBeNull();
    expect(exitKindOf({ kind: 'crash' })).toBeNull();
  });

  it('shows a failed command as its text', () => {
    expect(commandError('文件不存在')).toBe('文件不存在');
    expect(commandError({ code: 'main_window_only', attempts: [] })).toBe('main_window_only');
  });

  it('tells the refusal of a command this window may not call from other failures', () => {
    expect(refusedHere('Command host_integration not allowed by ACL')).toBe(true);
    expect(refusedHere('host_integration failed')).toBe(false);
    expect(refusedHere({ code: 'not allowed by ACL' })).toBe(false);
  });
});
