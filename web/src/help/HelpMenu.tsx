// The header's Help menu: the diagnostics page, exporting a diagnostics
// bundle, sending a problem report and writing to the authors (with the
// count of unread replies). Other parts of the page (the desktop window's
// menu) open its views through `openHelp`.

import { useEffect, useState } from 'preact/hooks';
import { get } from '../api';
import { useShell } from '../context';
import { desktopBridge } from '../desktop/bridge';
import { useMenuCommand } from '../desktop/menu';
import type { PanelEntry } from '../types';
import { Contact } from './Contact';
import type { ContactCapability } from './contact';
import { DiagnosticsPage } from './Diagnostics';
import { postDownload } from './download';
import { exportPayload, watchPage, type PanelFacts } from './payload';
import { ProblemReport } from './ProblemReport';
import { ht, type HelpTextKey } from './texts';
import './help.css';

export type HelpView = 'diagnostics' | 'report' | 'contact';
const OPEN_EVENT = 'quorvel-open-help';

export function openHelp(view: HelpView): void {
  window.dispatchEvent(new CustomEvent<HelpView>(OPEN_EVENT, { detail: view }));
}

function factsOf(panels: readonly PanelEntry[], failing: ReadonlySet<string>): PanelFacts[] {
  return panels.map((p) => ({ id: p.id, file: `${p.folder}/${p.name}`, kind: p.script ? 'matplotlib' : 'image', failing: failing.has(p.id) }));
}

export function HelpMenu({ panels }: { panels: readonly PanelEntry[] }) {
  const { lang, pj, failing, report } = useShell();
  const [open, setOpen] = useState(false);
  const [view, setView] = useState<HelpView | null>(null);
  const [sendOn, setSendOn] = useState(false);
  const [contactOn, setContactOn] = useState(false);
  const [unread, setUnread] = useState(0);
  const [note, setNote] = useState<HelpTextKey | null>(null);

  useEffect(() => {
    watchPage();
    get<{ enabled: boolean }>('/api/diagnostics/send', { pj })
      .then((c) => setSendOn(c.enabled))
      .catch(() => setSendOn(false));
    get<ContactCapability>('/api/contact')
      .then((c) => {
        setContactOn(c.enabled);
        setUnread(c.unread ?? 0);
      })
      .catch(() => setContactOn(false));
    const onOpen = (e: Event) => setView((e as CustomEvent<HelpView>).detail);
    window.addEventListener(OPEN_EVENT, onOpen);
    return () => window.removeEventListener(OPEN_EVENT, onOpen);
  }, [pj]);

  useMenuCommand('menu-diagnostics', () => setView('diagnostics'));

  async function exportBundle() {
    setOpen(false);
    setNote('diag_exporting');
    try {
      await postDownload('/api/diagnostics/bundle', exportPayload(factsOf(panels, failing)), pj, 'quorvel-diagnostics.zip');
      setNote('diag_exported');
    } catch (e) {
      setNote(null);
      report(e);
    }
  }

  const pick = (v: HelpView) => {
    setOpen(false);
    setView(v);
  };
  return (
    <span class="help-menu">
      <button type="button" data-action="help" aria-expanded={open} onClick={() => { setNote(null); setOpen((v) => !v); }}>
        {ht(lang, 'help')}
        {unread > 0 ? <span class="badge" data-role="contact-unread">{unread}</span> : null}
      </button>
      {open ? (
        <div class="help-items" role="menu">
          <button type="button" role="menuitem" data-action="open-diagnostics" onClick={() => pick('diagnostics')}>
            {ht(lang, 'help_diagnostics')}
          </button>
          <button type="button" role="menuitem" data-action="export-diagnostics" onClick={() => void exportBundle()}>
            {ht(lang, 'help_export')}
          </button>
          {sendOn ? (
            <button type="button" role="menuitem" data-action="open-report" onClick={() => pick('report')}>
              {ht(lang, 'help_report')}
            </button>
          ) : null}
          {contactOn ? (
            <button type="button" role="menuitem" data-action="open-contact" onClick={() => pick('contact')}>
              {unread > 0 ? ht(lang, 'help_contact_unread', { n: unread }) : ht(lang, 'help_contact')}
            </button>
          ) : null}
        </div>
      ) : null}
      {note ? (
        <span class="muted" data-role="help-note">
          {ht(lang, note)}
        </span>
      ) : null}
      {view === 'diagnostics' ? <DiagnosticsPage onClose={() => setView(null)} onExport={() => void exportBundle()} /> : null}
      {view === 'report' ? <ProblemReport panels={factsOf(panels, failing)} desktop={desktopBridge() !== null} onClose={() => setView(null)} /> : null}
      {view === 'contact' ? <Contact onClose={() => setView(null)} onUnread={setUnread} report={sendOn ? { panels: factsOf(panels, failing), desktop: desktopBridge() !== null } : null} /> : null}
    </span>
  );
}
