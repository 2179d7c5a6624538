// A session's offer to prepare dependencies: the impact of the action as
// the engine issued it, confirmed by echoing that impact's digest.
import { useState } from 'preact/hooks';
import { useShell } from '../context';
import { ImpactView } from '../deps/DependencyOffer';
import { st } from '../scripts/texts';
import type { SessionAction } from './action';

export function DependencyOfferAction({ action, busy, onConfirm }: { action: SessionAction; busy: boolean; onConfirm: (digest: string) => void }) {
  const { lang } = useShell();
  const [open, setOpen] = useState(false);
  const digest = action.impact?.impact_digest ?? '';
  if (!open)
    return <button type="button" disabled={busy} data-action="prep-prepare" onClick={() => setOpen(true)}>{st(lang, 'prep_prepare')}</button>;
  return (
    <div class="dependency-offer" data-role="prep-dependencies">
      <ImpactView impact={action.impact} />
      <div class="modal-actions">
        <button type="button" onClick={() => setOpen(false)}>{st(lang, 'deps_cancel')}</button>
        <button type="button" class="primary" disabled={busy || !digest} data-action="prep-prepare-confirm" onClick={() => onConfirm(digest)}>
          {st(lang, 'deps_confirm')}
        </button>
      </div>
    </div>
  );
}
