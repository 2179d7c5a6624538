// The keyboard shortcuts the page answers, listed from the menu's Help: the
// menu's own keys come from the table the page answers them by, so the
// list cannot leave one out.

import { useRef } from 'preact/hooks';
import { useShell } from '../context';
import { useEscapeCloses } from '../dialog';
import { st, type ScriptTextKey } from '../scripts/texts';
import { keysOf } from './menu';

export const SHORTCUTS: ReadonlyArray<readonly [string[], ScriptTextKey]> = [
  [keysOf('menu-open-project'), 'shortcut_open'],
  [keysOf('menu-save'), 'shortcut_save'],
  [keysOf('menu-save-layout'), 'shortcut_save_as'],
  [keysOf('menu-export'), 'shortcut_export'],
  [keysOf('menu-settings'), 'shortcut_settings'],
  [keysOf('menu-undo'), 'shortcut_undo'],
  [keysOf('menu-redo'), 'shortcut_redo'],
  [keysOf('menu-duplicate'), 'shortcut_duplicate'],
  [['Delete'], 'shortcut_delete'],
  [['←', '↑', '→', '↓'], 'shortcut_nudge'],
  [[...keysOf('menu-zoom-in'), ...keysOf('menu-zoom-out'), ...keysOf('menu-zoom-actual'), ...keysOf('menu-zoom-fit')],
    'shortcut_zoom'],
  [['Esc'], 'shortcut_back'],
];

export function ShortcutHelp({ onClose }: { onClose: () => void }) {
  const { lang } = useShell();
  const backdrop = useRef<HTMLDivElement>(null);
  useEscapeCloses(backdrop, onClose);
  return (
    <div class="modal-backdrop" ref={backdrop}>
      <div class="modal" role="dialog" aria-modal="true" aria-label={st(lang, 'shortcuts_title')} data-role="shortcut-help">
        <h2>{st(lang, 'shortcuts_title')}</h2>
        <table class="shortcuts">
          <tbody>
            {SHORTCUTS.map(([keys, what]) => (
              <tr key={what}>
                <td><kbd>{keys.join(' / ')}</kbd></td>
                <td>{st(lang, what)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <button type="button" data-action="close-shortcuts" onClick={onClose} autoFocus>
          {st(lang, 'shortcuts_close')}
        </button>
      </div>
    </div>
  );
}
