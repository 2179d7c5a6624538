// Writing to the authors and reading their replies: the letter with its
// attachments and, when the user sends one first, a problem report it
// refers to by its id; its progress, the sent letters with their replies (HTML
// ones in a sandboxed frame), checking for replies, marking read and
// forgetting.

import { useEffect, useState } from 'preact/hooks';
import { ApiError, call, errorOf, get, post } from '../api';
import { useShell } from '../context';
import type { PanelFacts } from './payload';
import { ProblemReport } from './ProblemReport';
import { letterForm, letterProblem, sendSettled, type ContactCapability, type ContactMessage, type ContactState } from './contact';
import { ht } from './texts';

const POLL_MS = 400;

function ReplyDoc({ mid, rid }: { mid: string; rid: string }) {
  const [doc, setDoc] = useState<string | null>(null);
  useEffect(() => {
    get<{ doc: string }>(`/api/contact/replies/${encodeURIComponent(mid)}/${encodeURIComponent(rid)}/doc`)
      .then((a) => setDoc(a.doc))
      .catch(() => setDoc(null));
  }, [mid, rid]);
  return doc ? <iframe class="contact-reply-doc" sandbox="" srcDoc={doc} data-role="reply-doc" title={rid} /> : null;
}

// `report` holds what a problem report needs when the engine can send one
// (else the letter offers none).
export function Contact({ onClose, onUnread, report }: {
  onClose: () => void;
  onUnread: (n: number) => void;
  report: { panels: readonly PanelFacts[]; desktop: boolean } | null;
}) {
  const { lang } = useShell();
  const [cap, setCap] = useState<ContactCapability | null>(null);
  const [messages, setMessages] = useState<ContactMessage[]>([]);
  const [subject, setSubject] = useState('');
  const [body, setBody] = useState('');
  const [email, setEmail] = useState('');
  const [files, setFiles] = useState<File[]>([]);
  const [reportId, setReportId] = useState<string | null>(null);
  const [reporting, setReporting] = useState(false);
  const [sending, setSending] = useState<ContactState | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  const load = () =>
    get<{ messages: ContactMessage[]; unread: number }>('/api/contact/messages')
      .then((a) => {
        setMessages(a.messages);
        onUnread(a.unread);
      })
      .catch((e) => setProblem(e instanceof ApiError ? e.code : 'network_error'));

  useEffect(() => {
    get<ContactCapability>('/api/contact')
      .then((c) => {
        setCap(c);
        if (c.enabled) void load();
      })
      .catch(() => setCap({ enabled: false }));
  }, []);

  useEffect(() => {
    if (!sending || sendSettled(sending)) return;
    const timer = window.setTimeout(() => {
      get<ContactState>('/api/contact/status')
        .then(async (s) => {
          setSending(s);
          if (sendSettled(s) && s.state === 'done') {
            await post('/api/contact/dismiss', undefined);
            setSubject('');
            setBody('');
            setFiles([]);
            setReportId(null);
            void load();
          }
        })
        .catch((e) => setProblem(e instanceof ApiError ? e.code : 'network_error'));
    }, POLL_MS);
    return () => window.clearTimeout(timer);
  }, [sending]);

  async function send() {
    if (!cap) return;
    const letter = { subject, body, reply_email: email, locale: lang, ...(reportId ? { report_id: reportId } : {}) };
    const refused = letterProblem(cap, letter, files);
    setProblem(refused ? `contact_${refused}` : null);
    if (refused) return;
    const resp = await fetch('/api/contact/send', { method: 'POST', credentials: 'same-origin', body: letterForm(letter, files) });
    if (!resp.ok) {
      setProblem((await errorOf(resp)).code);
      return;
    }
    setSending((await resp.json()) as ContactState);
  }

  async function act(method: string, path: string) {
    try {
      const a = await call<{ unread?: number }>(method, path);
      if (typeof a.unread === 'number') onUnread(a.unread);
      await load();
    } catch (e) {
      setProblem(e instanceof ApiError ? e.code : 'network_error');
    }
  }

  const busy = sending !== null && !sendSettled(sending);
  const pct = sending?.total ? `${Math.round(((sending.sent ?? 0) / sending.total) * 100)}%` : '';
  return (
    <div class="modal-backdrop" data-role="contact">
      <div class="modal help-modal">
        <h2>{ht(lang, 'contact_title')}</h2>
        {cap && !cap.enabled ? <p>{ht(lang, 'contact_off')}</p> : null}
        {cap?.enabled ? (
          <>
            <h3>{ht(lang, 'contact_new')}</h3>
            <label class="report-field">
              {ht(lang, 'contact_subject')}
              <input data-role="contact-subject" value={subject} maxLength={cap.subject_max} onInput={(e) => setSubject((e.target as HTMLInputElement).value)} />
            </label>
            <label class="report-field">
              {ht(lang, 'contact_body')}
              <textarea data-role="contact-body" rows={5} value={body} onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)} />
            </label>
            <label class="report-field">
              {ht(lang, 'contact_email')}
              <input data-role="contact-email" type="email" value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
            </label>
            <label class="report-field">
              {ht(lang, 'contact_files', { n: cap.max_attachments ?? 5 })}
              <input data-role="contact-files" type="file" multiple onChange={(e) => setFiles([...((e.target as HTMLInputElement).files ?? [])])} />
            </label>
            {reportId ? (
              <p data-role="contact-report" data-report-id={reportId}>
                {ht(lang, 'contact_report_attached', { id: reportId })}{' '}
                <button type="button" class="link" data-action="contact-report-remove" disabled={busy} onClick={() => setReportId(null)}>
                  {ht(lang, 'contact_report_remove')}
                </button>
              </p>
            ) : report ? (
              <button type="button" data-action="contact-attach-report" disabled={busy} onClick={() => setReporting(true)}>
                {ht(lang, 'contact_attach_report')}
              </button>
            ) : null}
            {cap.recipient ? <p class="muted">{ht(lang, 'contact_recipient', { email: cap.recipient })}</p> : null}
            {busy ? (
              <p data-role="contact-sending">
                {ht(lang, 'contact_sending', { percent: pct })}{' '}
                <button type="button" data-action="contact-cancel" onClick={() => void post('/api/contact/cancel', undefined).then((s) => setSending(s as ContactState))}>
                  {ht(lang, 'contact_cancel')}
                </button>
              </p>
            ) : null}
            {sending?.state === 'done' ? <p data-role="contact-sent">{ht(lang, 'contact_sent')}</p> : null}
            {sending?.state === 'failed' ? <p class="warn" data-role="contact-failed">{ht(lang, 'contact_failed', { code: sending.code ?? '' })}</p> : null}
            {problem ? <p class="warn" data-role="contact-problem" data-code={problem}>{ht(lang, 'contact_refused', { code: problem })}</p> : null}
            <div class="modal-actions">
              <button type="button" data-action="contact-send" disabled={busy} onClick={() => void send()}>
                {ht(lang, 'contact_send')}
              </button>
            </div>
            <h3>{ht(lang, 'contact_inbox')}</h3>
            <button type="button" data-action="contact-refresh" onClick={() => void act('POST', '/api/contact/refresh')}>
              {ht(lang, 'contact_refresh')}
            </button>
            {messages.length === 0 ? <p class="muted">{ht(lang, 'contact_none')}</p> : null}
            {messages.map((m) => (
              <div key={m.message_id} class="contact-letter" data-message={m.message_id} data-unread={m.unread}>
                <strong>{m.subject || m.body.slice(0, 40)}</strong> <span class="muted">{new Date(m.sent_at * 1000).toLocaleString(lang)}</span>
                {m.replies.length === 0 ? <p class="muted">{ht(lang, 'contact_no_replies')}</p> : null}
                {m.replies.map((r) => (
                  <div key={r.id} class="contact-reply" data-reply={r.id} data-read={r.read ? 'true' : 'false'}>
                    {r.has_html ? <ReplyDoc mid={m.message_id} rid={r.id} /> : <p>{r.body}</p>}
                  </div>
                ))}
                <span class="modal-actions">
                  {m.unread > 0 ? (
                    <button type="button" data-action="contact-read" onClick={() => void act('POST', `/api/contact/messages/${encodeURIComponent(m.message_id)}/read`)}>
                      {ht(lang, 'contact_read')}
                    </button>
                  ) : null}
                  <button type="button" data-action="contact-forget" onClick={() => void act('DELETE', `/api/contact/messages/${encodeURIComponent(m.message_id)}`)}>
                    {ht(lang, 'contact_forget')}
                  </button>
                </span>
              </div>
            ))}
          </>
        ) : null}
        {reporting && report ? (
          <ProblemReport
            panels={report.panels}
            desktop={report.desktop}
            reply={false}
            onClose={(id) => {
              setReporting(false);
              if (id) setReportId(id);
            }}
          />
        ) : null}
        <div class="modal-actions">
          <button type="button" data-action="close-contact" onClick={onClose}>
            {lang === 'zh-CN' ? '关闭' : 'Close'}
          </button>
        </div>
      </div>
    </div>
  );
}
