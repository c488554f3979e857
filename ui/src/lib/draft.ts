// Whether an editor holds unsaved work: its draft compared, by value, with
// the draft it started from. Drafts are plain data made by the same code on
// both sides, so their JSON texts compare exactly.

export function draftChanged<T>(draft: T, start: T): boolean {
  return JSON.stringify(draft) !== JSON.stringify(start);
}
