// One render in flight per open panel. A change made while a render runs
// waits; when several pile up only the newest list is sent next, and an
// answer is shown only when no newer list has been sent since, so the
// preview never steps back to an older state. An answer that ends the
// panel's work (the user stopped its script) drops the list that waited
// behind it: that list would only start the stopped run again.

export interface RenderOutcome<R> {
  seq: number;
  result?: R;
  error?: unknown;
}

export class RenderQueue<L, R> {
  private seq = 0;
  private inFlight = false;
  private pending: { list: L; seq: number } | null = null;
  private closed = false;

  constructor(
    private readonly send: (list: L) => Promise<R>,
    private readonly onSettled: (outcome: RenderOutcome<R>, latest: boolean) => void,
    private readonly onBusy: (busy: boolean) => void = () => {},
    private readonly endsWaiting: (outcome: RenderOutcome<R>) => boolean = () => false,
  ) {}

  get busy(): boolean {
    return this.inFlight;
  }

  request(list: L): number {
    const seq = ++this.seq;
    this.pending = { list, seq };
    if (!this.inFlight) void this.pump();
    return seq;
  }

  close(): void {
    this.closed = true;
    this.pending = null;
  }

  private async pump(): Promise<void> {
    this.inFlight = true;
    this.onBusy(true);
    while (this.pending && !this.closed) {
      const { list, seq } = this.pending;
      this.pending = null;
      let outcome: RenderOutcome<R>;
      try {
        outcome = { seq, result: await this.send(list) };
      } catch (error) {
        outcome = { seq, error };
      }
      if (this.closed) break;
      const dropped = this.pending !== null && this.endsWaiting(outcome);
      if (dropped) this.pending = null;
      this.onSettled(outcome, dropped || seq === this.seq);
    }
    this.inFlight = false;
    if (!this.closed) this.onBusy(false);
  }
}
