// A letter to the authors as the engine takes it: a multipart form whose
// `meta` field holds the letter as JSON and whose `file` parts are the
// attachments, and the checks the page can make before sending it.

export interface ContactCapability {
  enabled: boolean;
  recipient?: string;
  subject_max?: number;
  body_max?: number;
  email_max?: number;
  max_attachments?: number;
  max_total_bytes?: number;
  unread?: number;
}

export interface Letter {
  subject: string;
  body: string;
  reply_email: string;
  locale: string;
  report_id?: string;
}

export interface ContactReply {
  id: string;
  created_at: string;
  body: string;
  has_html: boolean;
  read: boolean;
}

export interface ContactMessage {
  message_id: string;
  sent_at: number;
  subject: string;
  body: string;
  state: string;
  unread: number;
  attachment_names: string[];
  replies: ContactReply[];
}

export interface ContactState {
  state: 'idle' | 'sending' | 'cancelling' | 'done' | 'failed' | 'cancelled';
  sent?: number;
  total?: number;
  code?: string;
}

// The engine's own refusal code for what the page can see already, or null.
export function letterProblem(cap: ContactCapability, letter: Letter, files: readonly { size: number }[]): string | null {
  const len = (s: string) => [...s].length;
  if (!letter.body.trim()) return 'body_required';
  if (cap.body_max && len(letter.body) > cap.body_max) return 'body_too_long';
  if (cap.subject_max && len(letter.subject) > cap.subject_max) return 'subject_too_long';
  if (cap.email_max && len(letter.reply_email) > cap.email_max) return 'email_invalid';
  if (letter.reply_email.trim() && !/^[^@\s]+@[^@\s]+$/.test(letter.reply_email.trim())) return 'email_invalid';
  if (cap.max_attachments !== undefined && files.length > cap.max_attachments) return 'attachments_limit';
  if (cap.max_total_bytes !== undefined && files.reduce((n, f) => n + f.size, 0) > cap.max_total_bytes) return 'attachments_too_large';
  if (files.some((f) => f.size === 0)) return 'attachment_empty';
  return null;
}

export function letterForm(letter: Letter, files: readonly File[]): FormData {
  const form = new FormData();
  const meta: Record<string, string> = { subject: letter.subject.trim(), body: letter.body, locale: letter.locale };
  if (letter.reply_email.trim()) meta.reply_email = letter.reply_email.trim();
  if (letter.report_id) meta.report_id = letter.report_id;
  form.append('meta', JSON.stringify(meta));
  for (const f of files) form.append('file', f, f.name);
  return form;
}

export function sendSettled(s: ContactState): boolean {
  return s.state !== 'sending' && s.state !== 'cancelling';
}
