// Escape closes the dialog in front, wherever the focus is: a dialog opened
// without taking the focus (the picker of a handed-over script) gets the key
// as well as one whose field holds it, and a dialog behind another (the
// picker under the shortcut list, under its own arguments form) waits for
// the one in front to close. Dialogs are drawn in the order of the page, so
// the last backdrop of the page is the one in front.
import { useLayoutEffect, useRef, type MutableRef } from 'preact/hooks';

// The backdrop in front, of those on the page now.
export function frontDialog(doc: Pick<Document, 'querySelectorAll'> = document): Element | null {
  const all = doc.querySelectorAll('.modal-backdrop');
  return all.length ? all[all.length - 1] : null;
}

// Closes the dialog whose backdrop `ref` holds on Escape, while it is in front.
// The key is listened for from the moment the dialog is on the page (a layout
// effect runs before the browser hands out the next event), so an Escape
// pressed as soon as it shows is never lost.
export function useEscapeCloses(ref: MutableRef<HTMLElement | null>, onClose: () => void, enabled = true): void {
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    if (!enabled) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || !ref.current || frontDialog() !== ref.current) return;
      e.preventDefault();
      close.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [enabled]);
}
