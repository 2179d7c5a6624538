// Undo and redo over whole canvas states: every step is a complete copy,
// so undo never has to know what an edit did. A change equal to the current
// state adds no step.

export class History<T> {
  private states: T[];
  private index = 0;

  constructor(
    initial: T,
    private readonly same: (a: T, b: T) => boolean = (a, b) => JSON.stringify(a) === JSON.stringify(b),
    private readonly limit = 200,
  ) {
    this.states = [initial];
  }

  get current(): T {
    return this.states[this.index];
  }
  get canUndo(): boolean {
    return this.index > 0;
  }
  get canRedo(): boolean {
    return this.index < this.states.length - 1;
  }

  // Records `next` as a new step; false when it equals the current state.
  push(next: T): boolean {
    if (this.same(next, this.current)) return false;
    this.states = this.states.slice(0, this.index + 1);
    this.states.push(next);
    if (this.states.length > this.limit) this.states.splice(0, this.states.length - this.limit);
    this.index = this.states.length - 1;
    return true;
  }

  // Replaces the current state without a step (a drag in progress).
  amend(next: T): void {
    this.states[this.index] = next;
  }

  undo(): T | null {
    if (!this.canUndo) return null;
    this.index -= 1;
    return this.current;
  }

  redo(): T | null {
    if (!this.canRedo) return null;
    this.index += 1;
    return this.current;
  }
}
