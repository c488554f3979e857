// The composer's unsent text, one per conversation. The page keeps it in
// memory, so it outlives the composer (another page, another conversation),
// and writes it to the program a moment after the user stops typing, so it
// outlives the program too: the start-up snapshot hands the stored texts
// back. The window's close button waits for a write still due.
//
// Per conversation the text the composer shows is `shown`; `stored` is what
// the program was last told. One write per conversation is on its way at a
// time, and a write always sends the newest text, so the program never ends
// up with an older one than the composer.

import { createStore } from './store';

/** How long typing must pause before the text is written. */
export const DRAFT_SAVE_DELAY_MS = 600;

export type SaveDraft = (sessionId: string, content: string) => Promise<unknown>;

interface Entry {
  shown: string;
  stored: string;
  timer: ReturnType<typeof setTimeout> | null;
  writing: Promise<void> | null;
  /** The conversation was deleted: nothing more is written for it. */
  gone: boolean;
}

const entries = new Map<string, Entry>();
let save: SaveDraft = () => Promise.resolve();
let reportFailure: (reason: unknown) => void = () => {};
// Sessions the user typed in (or sent from) this run: a stored text that
// arrives late must not replace what they did.
const touched = new Set<string>();

/** Bumped whenever stored texts arrive, so an open composer can take its own. */
export const draftsArrived = createStore(0);

/**
 * Sets how texts reach the program (the page's invoke; a fake in tests) and
 * who hears of a write that failed after a pause in typing (it stays due:
 * the next change, or closing the window, tries again).
 */
export function setDraftSaver(saver: SaveDraft, onFailure: (reason: unknown) => void = () => {}): void {
  save = saver;
  reportFailure = onFailure;
}

function entry(sessionId: string): Entry {
  let found = entries.get(sessionId);
  if (!found) {
    found = { shown: '', stored: '', timer: null, writing: null, gone: false };
    entries.set(sessionId, found);
  }
  return found;
}

/** The unsent text of a conversation ("" when there is none). */
export function composerDraft(sessionId: string): string {
  return entries.get(sessionId)?.shown ?? '';
}

/**
 * Takes the texts the program kept (an object from session id to text) for
 * the conversations nobody has typed in during this run.
 */
export function adoptStoredDrafts(stored: unknown): void {
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return;
  let adopted = false;
  for (const [sessionId, value] of Object.entries(stored as Record<string, unknown>)) {
    if (typeof value !== 'string' || touched.has(sessionId)) continue;
    const found = entry(sessionId);
    found.shown = value;
    found.stored = value;
    adopted = true;
  }
  if (adopted) draftsArrived.set(draftsArrived.get() + 1);
}

/** Writes what is shown until the program holds it; rejects with the program's error, the text still due. */
async function write(sessionId: string, found: Entry): Promise<void> {
  while (found.writing) await found.writing.catch(() => undefined);
  if (found.gone || found.shown === found.stored) return;
  const content = found.shown;
  found.writing = save(sessionId, content).then(() => {
    found.stored = content;
  });
  try {
    await found.writing;
  } finally {
    found.writing = null;
  }
  // The user may have typed on while it was written.
  if (!found.gone && found.shown !== found.stored) await write(sessionId, found);
}

function cancelTimer(found: Entry): void {
  if (found.timer) clearTimeout(found.timer);
  found.timer = null;
}

/** The composer's text changed: it is written once typing has paused for DRAFT_SAVE_DELAY_MS. */
export function setComposerDraft(sessionId: string, text: string): void {
  touched.add(sessionId);
  const found = entry(sessionId);
  found.shown = text;
  cancelTimer(found);
  found.timer = setTimeout(() => {
    found.timer = null;
    write(sessionId, found).catch((reason: unknown) => {
      // A conversation deleted meanwhile took its text with it.
      if (entries.get(sessionId) === found) reportFailure(reason);
    });
  }, DRAFT_SAVE_DELAY_MS);
}

/**
 * The composer's text changed and the program must hold it at once (a sent
 * message is cleared this way, so it never comes back after a restart).
 * Rejects with the program's error.
 */
export function writeComposerDraftNow(sessionId: string, text: string): Promise<void> {
  touched.add(sessionId);
  const found = entry(sessionId);
  found.shown = text;
  cancelTimer(found);
  return write(sessionId, found);
}

/** Whether some conversation's text is not yet with the program. */
export function hasUnwrittenDrafts(): boolean {
  for (const found of entries.values()) if (found.shown !== found.stored || found.writing) return true;
  return false;
}

/** Writes every text that is due now; rejects with the first error once all were tried. */
export async function flushComposerDrafts(): Promise<void> {
  const pending: Promise<void>[] = [];
  for (const [sessionId, found] of entries) {
    cancelTimer(found);
    pending.push(write(sessionId, found));
  }
  const failed = (await Promise.allSettled(pending)).find((result): result is PromiseRejectedResult => result.status === 'rejected');
  if (failed) throw failed.reason;
}

/** A deleted conversation: the program dropped its text with it. */
export function forgetComposerDraft(sessionId: string): void {
  const found = entries.get(sessionId);
  if (found) {
    cancelTimer(found);
    found.gone = true;
  }
  entries.delete(sessionId);
  touched.delete(sessionId);
}

export function resetComposerDraftsForTesting(): void {
  for (const found of entries.values()) cancelTimer(found);
  entries.clear();
  touched.clear();
  save = () => Promise.resolve();
  reportFailure = () => {};
  draftsArrived.set(0);
}
