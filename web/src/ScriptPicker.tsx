// The picker of a script that draws several figures: a hand-off of the
// script (`quorvel open script.py`, a second launch with `--pick-script`)
// lets the user choose which figure to edit. A script with no figure drawn
// here yet (none at all, or registered figures that have not run) offers
// its run instead of pictures that do not exist.
import { useRef } from 'preact/hooks';
import { withQuery } from './api';
import { useShell } from './context';
import { useEscapeCloses } from './dialog';
import type { GridData } from './PanelGrid';
import { panelTitle } from './PanelGrid';
import { ScriptRun } from './prep/ScriptRun';
import { st } from './scripts/texts';
import type { PanelEntry } from './types';

export function ScriptPicker({ script, data, onOpen, onClose, onChanged }: {
  script: string;
  data: GridData;
  onOpen: (p: PanelEntry) => void;
  onClose: () => void;
  // A run from here drew or registered figures: the grid reads them again.
  onChanged: () => void;
}) {
  const { pj, lang, tr } = useShell();
  const backdrop = useRef<HTMLDivElement>(null);
  useEscapeCloses(backdrop, onClose);
  const figures = [...data.panels, ...data.runtime].filter((p) => p.script === script && p.cached !== false);
  return (
    <div class="modal-backdrop" ref={backdrop}>
      <div class="modal picker-dialog" role="dialog" aria-modal="true" data-role="script-picker" data-script={script}
        aria-label={st(lang, 'pick_title', { script })}>
        <h2>{st(lang, 'pick_title', { script })}</h2>
        {figures.length ? (
          <ul class="grid">
            {figures.map((p) => (
              <li key={p.id}>
                <button type="button" class="tile scripted" data-panel-id={p.id} data-action="pick-figure" onClick={() => onOpen(p)}>
                  <span class="thumb" style={{ aspectRatio: p.native_w_mm && p.native_h_mm ? `${p.native_w_mm} / ${p.native_h_mm}` : '4 / 3' }}>
                    <img alt={panelTitle(p)} loading="lazy"
                      src={p.id.startsWith('runtime:') ? withQuery('/api/runtime/preview', { id: p.id, pj }) : withQuery('/api/render', { id: p.id, w: 400, pj, v: p.mtime })} />
                  </span>
                  <span class="tile-name">{panelTitle(p)}</span>
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <>
            <p class="muted">{st(lang, 'pick_none')}</p>
            <ScriptRun script={script} onFinished={onChanged} />
          </>
        )}
        <div class="modal-actions">
          <button type="button" onClick={onClose} data-action="pick-close">{tr('close')}</button>
        </div>
      </div>
    </div>
  );
}
