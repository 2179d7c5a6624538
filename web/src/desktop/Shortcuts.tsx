// The keyboard shortcuts the page answers, listed from the menu's Help.

import { useShell } from '../context';
import { st, type ScriptTextKey } from '../scripts/texts';

const SHORTCUTS: ReadonlyArray<readonly [string, ScriptTextKey]> = [
  ['Ctrl+S', 'shortcut_save'],
  ['Ctrl+E', 'shortcut_export'],
  ['Ctrl+Z', 'shortcut_undo'],
  ['Ctrl+Shift+Z, Ctrl+Y', 'shortcut_redo'],
  ['Ctrl+D', 'shortcut_duplicate'],
  ['Delete', 'shortcut_delete'],
  ['← ↑ → ↓', 'shortcut_nudge'],
  ['Ctrl+= / Ctrl+- / Ctrl+0 / Ctrl+1', 'shortcut_zoom'],
  ['Esc', 'shortcut_back'],
];

export function ShortcutHelp({ onClose }: { onClose: () => void }) {
  const { lang } = useShell();
  return (
    <div class="modal-backdrop" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div class="modal" role="dialog" aria-modal="true" aria-label={st(lang, 'shortcuts_title')} data-role="shortcut-help">
        <h2>{st(lang, 'shortcuts_title')}</h2>
        <table class="shortcuts">
          <tbody>
            {SHORTCUTS.map(([keys, what]) => (
              <tr key={what}>
                <td><kbd>{keys}</kbd></td>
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
