// A fix session as the page reads it, and what each card of the session
// lets the user answer. A card's `details` and its reads outside the
// project are folded away under its one-sentence summary.

export interface FixCard {
  id: string;
  kind: 'approve' | 'choice' | 'pick' | 'send' | string;
  tool: string;
  summary?: string;
  details?: string;
  reads?: string[];
  not_read?: string;
  packages?: string[];
  options?: { id: string; label: string }[];
  allow_other?: boolean;
  pick?: 'file' | 'dir';
  wants_source?: boolean;
  // A command card (run_command): the command exactly as it runs, the
  // model's reason, where it runs, inside or outside the sandbox, what
  // inside it may change, and its danger marking.
  command?: string;
  reason?: string;
  cwd?: 'scratch' | 'project' | string;
  sandbox?: 'hardened' | 'outside' | string;
  danger?: boolean;
  recursive_delete?: boolean;
  // The kinds of value the card masks (shown as ***) though the command
  // runs with them in full.
  hidden?: string[];
  // The command holds characters the card shows as escapes (`\u202e`).
  invisible?: boolean;
  // The engine could not read from the command what it runs (code, a
  // program whose arguments it does not know).
  unreadable?: boolean;
  writable_envs?: string[];
  // Every folder a sandboxed command may write besides its temporary one
  // (the environment it works on; never a package cache, which pip and
  // conda keep in that temporary folder), and what a rollback could not put
  // back if the command changed it.
  writable?: string[];
  rollback_not_covered?: string[];
  scripts?: number;
  note?: string;
}

export interface FixView {
  fix_id: string;
  state: 'running' | 'waiting' | 'finished';
  script: string;
  session_id: string;
  card: FixCard | null;
  outcome: 'fixed' | 'not_fixed' | 'convert' | 'cancelled' | 'failed' | null;
  summary: string;
  reason: string;
  steps: number;
  seq: number;
  activity: { tool?: string; phase?: string; detail?: string } | null;
  stalled: { reason?: string; detail?: string } | null;
}

// One button of a card: the answer it sends, and whether it takes the
// typed text (a choice's "other") or the picked path.
export interface CardAnswer {
  answer: string;
  label: string;
  primary?: boolean;
  takesText?: boolean;
}

// Labels are text keys of the fix views, or the option's own label.
export function answersOf(card: FixCard): CardAnswer[] {
  switch (card.kind) {
    case 'approve':
      return [{ answer: 'yes', label: 'fix_yes', primary: true }, { answer: 'no', label: 'fix_no' }];
    case 'send':
      return [{ answer: 'sent', label: 'fix_send_review', primary: true }, { answer: 'no', label: 'fix_send_no' }];
    case 'choice':
      return [
        ...(card.options ?? []).map((o) => ({ answer: o.id, label: o.label })),
        ...(card.allow_other ? [{ answer: 'other', label: 'fix_other', takesText: true }] : []),
        { answer: 'skip', label: 'fix_skip' },
      ];
    case 'pick':
      return [{ answer: '', label: 'fix_pick_use', primary: true, takesText: true }, { answer: 'skip', label: 'fix_skip' }];
    default:
      return [];
  }
}

// The folded part of a card: what the user may open to read more.
export function foldedOf(card: FixCard): { details: string; reads: string[]; notRead: string } | null {
  const details = (card.details ?? '').trim();
  const reads = [...new Set(card.reads ?? [])];
  const notRead = (card.not_read ?? '').trim();
  return details || reads.length || notRead ? { details, reads, notRead } : null;
}

// The body of the answer route for a button and the text beside it; null
// when the button needs text the user has not given.
export function answerBody(card: FixCard, a: CardAnswer, text: string): { card_id: string; answer: string; text?: string } | null {
  const typed = text.trim();
  if (card.kind === 'pick' && a.takesText) return typed ? { card_id: card.id, answer: typed } : null;
  if (a.takesText) return typed ? { card_id: card.id, answer: a.answer, text: typed.slice(0, 300) } : null;
  return { card_id: card.id, answer: a.answer };
}

// A newer view replaces an older one, never the reverse (answers of the
// route and re-reads after an event may cross).
export function laterView(a: FixView | null, b: FixView): FixView {
  if (!a || a.fix_id !== b.fix_id) return b;
  return b.seq >= a.seq ? b : a;
}

// Characters a page would not show as themselves: controls (but the line
// break), format and bidirectional controls, invisible and non-ASCII
// spaces, line and paragraph separators.
const UNSEEN = /(?!\n)[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]|(?! )\p{Zs}/gu;

// The text with each such character written as an escape (`\u202e`), as
// the engine writes it on the card, and whether there was one.
export function visibleText(text: string): { text: string; changed: boolean } {
  let changed = false;
  const out = text.replace(UNSEEN, (c) => {
    changed = true;
    const cp = c.codePointAt(0) ?? 0;
    return cp > 0xffff ? `\\U${cp.toString(16).padStart(8, '0')}` : `\\u${cp.toString(16).padStart(4, '0')}`;
  });
  return { text: out, changed };
}

// The facts of a command card in the order the card shows them; null for
// a card that runs no command. The command and the reason never reach the
// page with a character it would not show as itself.
export function commandOf(card: FixCard): {
  command: string;
  reason: string;
  where: 'project' | 'scratch';
  outside: boolean;
  danger: boolean;
  recursiveDelete: boolean;
  invisible: boolean;
  unreadable: boolean;
  hidden: string[];
  writable: string[];
  notUndone: string[];
} | null {
  if (typeof card.command !== 'string') return null;
  const command = visibleText(card.command);
  const reason = visibleText((card.reason ?? '').trim());
  const invisible = card.invisible === true || command.changed || reason.changed;
  const unreadable = card.unreadable === true;
  return {
    command: command.text,
    reason: reason.text,
    where: card.cwd === 'project' ? 'project' : 'scratch',
    outside: card.sandbox === 'outside',
    danger: card.danger === true || card.sandbox === 'outside' || (Array.isArray(card.hidden) && card.hidden.length > 0) || invisible || unreadable,
    recursiveDelete: card.recursive_delete === true,
    invisible,
    unreadable,
    hidden: [...new Set(Array.isArray(card.hidden) ? card.hidden.filter((k) => typeof k === 'string') : [])],
    writable: [...new Set(card.writable ?? card.writable_envs ?? [])],
    notUndone: [...new Set(card.rollback_not_covered ?? [])],
  };
}
