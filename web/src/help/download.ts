// Saving what the engine answers as a file: a POST's answer (the exported
// bundle) through a blob, a GET through the browser's own download.

import { errorOf, withQuery } from '../api';

function fileNameOf(resp: Response, fallback: string): string {
  const m = /filename="?([^";]+)"?/.exec(resp.headers.get('Content-Disposition') ?? '');
  return m ? m[1] : fallback;
}

export async function postDownload(path: string, body: unknown, pj: string | null, fallback: string): Promise<string> {
  const resp = await fetch(withQuery(path, { pj: pj ?? undefined }), {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!resp.ok) throw await errorOf(resp);
  const name = fileNameOf(resp, fallback);
  const url = URL.createObjectURL(await resp.blob());
  try {
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
  } finally {
    window.setTimeout(() => URL.revokeObjectURL(url), 60_000);
  }
  return name;
}

export function downloadHref(path: string, query: Record<string, string | null | undefined>): string {
  return withQuery(path, query);
}
