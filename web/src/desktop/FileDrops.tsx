// Drops on the desktop window, when the shell's drop bridge is installed:
// each drop is posted to the shell, and its verdict opens the folder and
// picks the script, opens a dropped folder, or says what it cannot open.
// A script in R or MATLAB is offered to the AI for conversion: its folder
// opens as the project and the conversion starts there.

import { useEffect, useRef, useState } from 'preact/hooks';
import { post } from '../api';
import { useShell } from '../context';
import { newRequestId } from '../ai/submit';
import { desktopBridge } from './bridge';
import { convertRefusal, convertStart, DROP_MESSAGE, dropText, dropVerdictOf, openOf, type ConvertOffer, type DropVerdict } from './drops';


interface PostingBridge {
  postMessage?: (message: string, files?: FileList) => void;
}

// `onOpen` opens the folder as the project (and picks the script); it
// answers the id of the project then shown, or null when it failed.
export function FileDrops({ onOpen }: { onOpen: (project: string, pick: string | null) => Promise<string | null> }) {
  const { lang, showView } = useShell();
  const [note, setNote] = useState<DropVerdict | null>(null);
  const [offer, setOffer] = useState<ConvertOffer | null>(null);
  const openRef = useRef(onOpen);
  openRef.current = onOpen;

  useEffect(() => {
    const shell = desktopBridge();
    if (!shell) return;
    let live = true;
    let off: (() => Promise<unknown>) | null = null;
    const over = (e: DragEvent) => e.preventDefault();
    const drop = (e: DragEvent) => {
      e.preventDefault();
      (shell as unknown as PostingBridge).postMessage?.(DROP_MESSAGE, e.dataTransfer?.files);
    };
    void shell.invoke('native_file_drop').then((on) => {
      if (!live || on !== true) return;
      // A drag taken at its entry as well as at each move: WebKit gives the
      // page the drop only then.
      window.addEventListener('dragenter', over);
      window.addEventListener('dragover', over);
      window.addEventListener('drop', drop);
    }, () => {});
    shell
      .listen('quorvel:file-drop', (e) => {
        const v = dropVerdictOf(e.payload);
        if (!v) return;
        setOffer(null);
        const open = openOf(v);
        if (open) {
          setNote(null);
          void openRef.current(open.project, open.pick);
        } else setNote(v);
      })
      .then((stop) => (live ? (off = stop) : void stop()), () => {});
    return () => {
      live = false;
      window.removeEventListener('dragenter', over);
      window.removeEventListener('dragover', over);
      window.removeEventListener('drop', drop);
      void off?.();
    };
  }, []);

  // Opens the script's folder, then asks the AI to convert it there; the
  // request id makes a repeated start the same conversion.
  async function convert(v: DropVerdict & { kind: 'foreign_script' }) {
    const body = convertStart(v, newRequestId());
    if (!body) return;
    setOffer({ state: 'starting' });
    const pj = await openRef.current(v.folder, null);
    if (!pj) {
      setOffer(null);
      return;
    }
    try {
      const started = await post<{ session: string }>('/api/ai/convert', body, { pj });
      setOffer({ state: 'started', session: started.session });
    } catch (e) {
      setOffer({ state: 'refused', ...convertRefusal(e) });
    }
  }

  if (!note) return null;
  const language = note.kind === 'foreign_script' && /\.m$/.test(note.name) ? 'MATLAB' : 'R';
  return (
    <div class="notice" data-role="drop-verdict" data-kind={note.kind} data-offer={offer?.state}>
      {note.kind === 'foreign_script' ? (
        offer === null ? (
          <>
            {dropText(lang, 'drop_foreign', { name: note.name })}{' '}
            <button type="button" class="primary" data-action="drop-convert" onClick={() => void convert(note)}>
              {dropText(lang, 'drop_convert')}
            </button>{' '}
            <button type="button" data-action="drop-open-folder" onClick={() => { setNote(null); void openRef.current(note.folder, null); }}>
              {dropText(lang, 'drop_open_folder')}
            </button>
          </>
        ) : offer.state === 'starting' ? (
          <span data-role="drop-converting">{dropText(lang, 'drop_converting', { name: note.name })}</span>
        ) : offer.state === 'started' ? (
          <span data-role="drop-convert-started" data-session={offer.session}>
            {dropText(lang, 'drop_convert_started', { name: note.name })}{' '}
            <button type="button" data-action="drop-convert-follow" onClick={() => { setNote(null); showView('ai'); }}>
              {dropText(lang, 'drop_convert_follow')}
            </button>
          </span>
        ) : (
          <span class="warn" data-role="drop-convert-refused" data-code={offer.code}>
            {dropText(lang, offer.text, { name: note.name, language, code: offer.code })}
          </span>
        )
      ) : (
        dropText(lang, 'drop_unsupported', { name: note.name })
      )}{' '}
      {offer?.state === 'starting' ? null : (
        <button type="button" class="link" onClick={() => { setNote(null); setOffer(null); }}>
          {dropText(lang, 'drop_dismiss')}
        </button>
      )}
    </div>
  );
}
