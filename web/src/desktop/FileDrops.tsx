// Drops on the desktop window, when the shell's drop bridge is installed:
// each drop is posted to the shell, and its verdict opens the folder and
// picks the script, opens a dropped folder, or says what it cannot open
// (a script in R or MATLAB: its folder can be opened, the script converted
// there by the AI).

import { useEffect, useRef, useState } from 'preact/hooks';
import { useShell } from '../context';
import { desktopBridge } from './bridge';
import { DROP_MESSAGE, dropText, dropVerdictOf, openOf, type DropVerdict } from './drops';


interface PostingBridge {
  postMessage?: (message: string, files?: FileList) => void;
}

export function FileDrops({ onOpen }: { onOpen: (project: string, pick: string | null) => void }) {
  const { lang } = useShell();
  const [note, setNote] = useState<DropVerdict | null>(null);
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
      window.addEventListener('dragover', over);
      window.addEventListener('drop', drop);
    }, () => {});
    shell
      .listen('quorvel:file-drop', (e) => {
        const v = dropVerdictOf(e.payload);
        if (!v) return;
        const open = openOf(v);
        if (open) {
          setNote(null);
          openRef.current(open.project, open.pick);
        } else setNote(v);
      })
      .then((stop) => (live ? (off = stop) : void stop()), () => {});
    return () => {
      live = false;
      window.removeEventListener('dragover', over);
      window.removeEventListener('drop', drop);
      void off?.();
    };
  }, []);

  if (!note) return null;
  return (
    <div class="notice" data-role="drop-verdict" data-kind={note.kind}>
      {note.kind === 'foreign_script' ? (
        <>
          {dropText(lang, 'drop_foreign', { name: note.name })}{' '}
          <button type="button" data-action="drop-open-folder" onClick={() => { setNote(null); openRef.current(note.folder, null); }}>
            {dropText(lang, 'drop_open_folder')}
          </button>
        </>
      ) : (
        dropText(lang, 'drop_unsupported', { name: note.name })
      )}{' '}
      <button type="button" class="link" onClick={() => setNote(null)}>
        {dropText(lang, 'drop_dismiss')}
      </button>
    </div>
  );
}
