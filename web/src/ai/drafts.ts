// The unsent text of a figure's instruction box, kept by the engine (the
// page's address, and with it its local storage, changes between runs).
// Writes are ordered by their stamp, not by their arrival: the tab's clock
// in microseconds, never below a stamp it has seen, so a late write (a
// save sent while the page closed) never overwrites a newer one. A sent
// instruction names the stamp of the draft it came from; the engine
// empties that draft when it accepts the instruction.

import { ApiError } from '../api';

// FNV-1a, 64 bits, over the UTF-8 bytes: the engine's hash of a stored
// draft, which tells two texts of one stamp apart.
export function textHash(text: string): string {
  let h = 0xcbf29ce484222325n;
  for (const b of new TextEncoder().encode(text)) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, '0');
}

export class StampClock {
  private last = 0;
  constructor(private readonly nowUs: () => number = () => Date.now() * 1000) {}
  next(): number {
    this.last = Math.max(Math.floor(this.nowUs()), this.last + 1);
    return this.last;
  }
  // A stamp the engine holds: later writes of this tab go above it.
  observe(stamp: unknown): void {
    if (typeof stamp === 'number' && Number.isSafeInteger(stamp) && stamp > this.last) this.last = stamp;
  }
}

export interface DraftView {
  draft: { text: string; revision: number; stamp: number } | null;
  pendings?: { rid: string; text: string }[];
  stamp: number;
}

export type PutAnswer = { revision: number; stamp: number } | { stale: true; revision: number; stamp: number; text_hash: string };

export interface DraftCalls {
  read(file: string): Promise<DraftView>;
  put(body: { file: string; text: string; stamp: number }, keepalive?: boolean): Promise<PutAnswer>;
}

// The draft of one instruction box.
export class DraftKeeper {
  private text = '';
  // What the engine holds for this box as far as the tab knows.
  private saved: { text: string; stamp: number } | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight: Promise<void> | null = null;
  // A text the engine refused as too large (it holds none for it).
  private refused: string | null = null;

  constructor(
    private readonly calls: DraftCalls,
    private readonly file: string,
    // Told when a save fails: a text larger than the engine keeps
    // (`ai_draft_too_large`: not saved, the stored draft emptied) or any
    // other failure (the text stays in the box).
    private readonly notify: (error: unknown) => void = () => {},
    readonly clock: StampClock = new StampClock(),
    private readonly delayMs = 600,
  ) {}

  // The stored draft, unless it is the text of an instruction already
  // sent (shown as that instruction, never offered to be sent twice).
  async load(): Promise<string> {
    const v = await this.calls.read(this.file);
    this.clock.observe(v.stamp);
    const d = v.draft;
    if (!d || !d.text) return '';
    this.clock.observe(d.stamp);
    this.saved = { text: d.text, stamp: d.stamp };
    // What was typed before the draft came back is kept.
    if (this.text === '') this.text = d.text;
    if ((v.pendings ?? []).some((p) => p.text.trim() === d.text.trim())) return '';
    return d.text;
  }

  // The box changed: saved a moment later.
  edit(text: string): void {
    this.text = text;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, this.delayMs);
  }

  private dirty(): boolean {
    return this.saved ? this.saved.text !== this.text : this.text !== '';
  }

  // Saves the box now when it differs from what the engine holds.
  async flush(keepalive = false): Promise<void> {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.inFlight) await this.inFlight;
    if (!this.dirty()) return;
    const run = this.write(this.text, keepalive);
    this.inFlight = run;
    try {
      await run;
    } finally {
      if (this.inFlight === run) this.inFlight = null;
    }
  }

  private async write(text: string, keepalive: boolean, retried = false): Promise<void> {
    const stamp = this.clock.next();
    try {
      const a = await this.calls.put({ file: this.file, text, stamp }, keepalive);
      this.clock.observe(a.stamp);
      if (!('stale' in a)) {
        this.refused = null;
        this.saved = { text, stamp: a.stamp };
        return;
      }
      // Another write holds a later stamp: the same text is saved already;
      // another text is overwritten once, since this box is the one typed in.
      if (a.text_hash === textHash(text)) this.saved = { text, stamp: a.stamp };
      else if (!retried) await this.write(text, keepalive, true);
    } catch (e) {
      if (e instanceof ApiError && e.code === 'ai_draft_too_large') {
        // The engine keeps an empty draft in its place; this text is not
        // written again until it changes.
        this.clock.observe(e.params.stamp);
        this.saved = { text, stamp: typeof e.params.stamp === 'number' ? e.params.stamp : stamp };
        this.refused = text;
        this.notify(e);
        return;
      }
      this.notify(e);
    }
  }

  // The stamp of the stored draft when it is exactly the text sent (after
  // saving it), for the engine to empty when it accepts the instruction;
  // null when it is not.
  async stampFor(sent: string): Promise<number | null> {
    this.text = sent;
    await this.flush();
    return this.saved && this.saved.text === sent && sent !== '' && this.refused !== sent ? this.saved.stamp : null;
  }

  // The instruction was sent and the box emptied: the engine empties the
  // draft itself when it accepts it (its stamp then goes up by one), so
  // nothing is written now.
  sent(draftStamp: number | null): void {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (draftStamp !== null) this.clock.observe(draftStamp + 1);
    this.text = '';
    this.saved = { text: '', stamp: draftStamp ?? 0 };
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
