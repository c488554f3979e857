// The composer's unsent text, one per conversation. The page keeps it in
// memory, so it outlives the composer (another page, another conversation),
// and writes it to the program a moment after the user stops typing, so it
// outlives the program too: a conversation's stored text is read back when
// the conversation opens. The window's close button, and the program's end
// by a signal, wait for a write still due.
//
// What is kept is bounded (DRAFT_KEPT_CHARS, the program's own bound), past
// what anyone types in one message: a text of 10 MB once froze every start,
// and the message box takes about 2.5 ms per 1,000 characters to lay out
// when its conversation opens. Beyond it the composer still holds the whole
// text, but only its beginning is written, and the composer says how much of
// it would be lost.
//
// Per conversation the text the composer shows is `shown`; `stored` is what
// the program was last told. One write per conversation is on its way at a
// time, and a write always sends the newest text, so the program never ends
// up with an older one than the composer.

import { createStore } from './store';

/** How long typing must pause before the text is written. */
export const DRAFT_SAVE_DELAY_MS = 600;

/** The longest text kept, in characters (code points), as the program keeps it. */
export const DRAFT_KEPT_CHARS = 20_000;

export type SaveDraft = (sessionId: string, content: string) => Promise<unknown>;
/** Reads a conversation's stored text: the program answers {content, cutChars}. */
export type ReadDraft = (sessionId: string) => Promise<unknown>;

interface Entry {
  shown: string;
  stored: string;
  timer: ReturnType<typeof setTimeout> | null;
  writing: Promise<void> | null;
  /** The conversation was deleted: nothing more is written for it. */
  gone: boolean;
  /** Characters of the stored text the program left out when it was read (kept by an earlier version). */
  cutOnRead: number;
}

const entries = new Map<string, Entry>();
let save: SaveDraft = () => Promise.resolve();
let read: ReadDraft = () => Promise.resolve(null);
// Conversations whose stored text was read, and reads on their way.
const alreadyRead = new Set<string>();
const reading = new Map<string, Promise<void>>();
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

/** Sets how a conversation's stored text is read (the page's invoke; a fake in tests). */
export function setDraftReader(reader: ReadDraft): void {
  read = reader;
}

function entry(sessionId: string): Entry {
  let found = entries.get(sessionId);
  if (!found) {
    found = { shown: '', stored: '', timer: null, writing: null, gone: false, cutOnRead: 0 };
    entries.set(sessionId, found);
  }
  return found;
}

/**
 * Where `text` ends after `limit` characters (code points), as an index into
 * its UTF-16 units; -1 when it has no more than that. Never parts a pair of
 * surrogates.
 */
function cutIndex(text: string, limit: number): number {
  if (text.length <= limit) return -1;
  let characters = 0;
  for (let i = 0; i < text.length; i++) {
    if (characters === limit) return i;
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) i++;
    }
    characters++;
  }
  return -1;
}

/** The part of `text` that is kept: its first DRAFT_KEPT_CHARS characters. */
export function keptDraft(text: string): string {
  const end = cutIndex(text, DRAFT_KEPT_CHARS);
  return end < 0 ? text : text.slice(0, end);
}

/** How many characters of `text` are past what is kept (0 for a text within the bound). */
export function charactersNotKept(text: string): number {
  const end = cutIndex(text, DRAFT_KEPT_CHARS);
  if (end < 0) return 0;
  let characters = 0;
  for (let i = end; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) i++;
    }
    characters++;
  }
  return characters;
}

/** The unsent text of a conversation ("" when there is none). */
export function composerDraft(sessionId: string): string {
  return entries.get(sessionId)?.shown ?? '';
}

/**
 * Reads the stored text of a conversation as it opens, once per run, unless
 * the user has typed in it meanwhile. A text that arrives bumps
 * `draftsArrived`; a read that fails leaves the box empty and is tried again
 * at the next opening. Never rejects.
 */
export function loadComposerDraft(sessionId: string): Promise<void> {
  if (touched.has(sessionId) || alreadyRead.has(sessionId)) return Promise.resolve();
  const pending = reading.get(sessionId);
  if (pending) return pending;
  const started = read(sessionId).then(
    (answer) => {
      if (touched.has(sessionId) || !reading.has(sessionId)) return;
      alreadyRead.add(sessionId);
      const record = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
      const content = typeof record.content === 'string' ? record.content : '';
      const cut = typeof record.cutChars === 'number' && record.cutChars > 0 ? record.cutChars : 0;
      if (content === '' && cut === 0) return;
      const found = entry(sessionId);
      found.shown = content;
      found.stored = content;
      found.cutOnRead = cut;
      draftsArrived.set(draftsArrived.get() + 1);
    },
    (reason: unknown) => console.info(`the unsent text of ${sessionId} could not be read:`, reason),
  );
  const tracked = started.finally(() => reading.delete(sessionId));
  reading.set(sessionId, tracked);
  return tracked;
}

/**
 * How many characters of the conversation's stored text were left out when
 * it was read (an earlier version kept texts without a bound); 0 once the
 * box was emptied.
 */
export function charactersCutOnRead(sessionId: string): number {
  return entries.get(sessionId)?.cutOnRead ?? 0;
}

/** Writes what is shown until the program holds it; rejects with the program's error, the text still due. */
async function write(sessionId: string, found: Entry): Promise<void> {
  while (found.writing) await found.writing.catch(() => undefined);
  const content = keptDraft(found.shown);
  if (found.gone || content === found.stored) return;
  found.writing = save(sessionId, content).then(() => {
    found.stored = content;
  });
  try {
    await found.writing;
  } finally {
    found.writing = null;
  }
  // The user may have typed on while it was written.
  if (!found.gone && keptDraft(found.shown) !== found.stored) await write(sessionId, found);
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
  if (text.trim() === '') found.cutOnRead = 0;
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
  if (text.trim() === '') found.cutOnRead = 0;
  cancelTimer(found);
  return write(sessionId, found);
}

/** Whether some conversation's text is not yet with the program. */
export function hasUnwrittenDrafts(): boolean {
  for (const found of entries.values()) if (found.writing || keptDraft(found.shown) !== found.stored) return true;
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
  alreadyRead.delete(sessionId);
  reading.delete(sessionId);
}

export function resetComposerDraftsForTesting(): void {
  for (const found of entries.values()) cancelTimer(found);
  entries.clear();
  touched.clear();
  alreadyRead.clear();
  reading.clear();
  save = () => Promise.resolve();
  read = () => Promise.resolve(null);
  reportFailure = () => {};
  draftsArrived.set(0);
}
