// Which editors hold unsaved edits right now. An editor asks before its own
// ways out (another record, Cancel, Escape); the ways out that no editor
// sees (another page from the rail, closing the window) are the frame's,
// and the frame reads this register to know whether to ask.

import { useEffect } from 'preact/hooks';

const holders = new Set<symbol>();

/** Whether any editor on screen holds edits that are not saved. */
export function hasUnsavedEdits(): boolean {
  return holders.size > 0;
}

/**
 * Marks one holder as holding unsaved edits until `release` is called;
 * returns `release`. Components use `useUnsavedEdits` instead.
 */
export function holdUnsavedEdits(): () => void {
  const token = Symbol('unsaved');
  holders.add(token);
  return () => void holders.delete(token);
}

/** Registers the calling editor while `dirty` holds; an editor that goes away takes its mark with it. */
export function useUnsavedEdits(dirty: boolean): void {
  useEffect(() => (dirty ? holdUnsavedEdits() : undefined), [dirty]);
}
