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
// the program last said it holds, `posted` the text last sent to it. Each
// text is sent as soon as it is due, even while an earlier one is on its
// way: the program takes a conversation's texts one at a time in the order
// they were sent, so it never ends with an older one than the composer, and
// a write that waits for the database never holds back the next (a text
// the page waited to send behind one stuck behind a large write was lost
// at an end).
//
// A conversation's stored text is read before anything can be typed over
// it: the composer stays read-only until the read has answered (the
// program answers it on a lane of its own, behind nothing but other
// drafts). Should text reach the box first all the same, the stored text
// is put before it, never dropped. A sent message's text is cleared by the
// program in the step that stores the message (draftSent), so an end in
// between keeps it as the draft, and a stored one never comes back.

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
  /** The text last sent to the program, on its way or taken; null when none is, or the last one failed. */
  posted: string | null;
  /** Bumped when a send takes the text over: writes begun before it no longer say what the program holds. */
  generation: number;
  /** The conversation was deleted: nothing more is written for it. */
  gone: boolean;
  /** Characters of the stored text the program left out when it was read (kept by an earlier version). */
  cutOnRead: number;
}

const entries = new Map<string, Entry>();
let save: SaveDraft = () => Promise.resolve();
let read: ReadDraft = () => Promise.resolve(null);
// Conversations whose stored text was read, reads on their way, and reads
// that failed (the box opens all the same, with a note).
const alreadyRead = new Set<string>();
const reading = new Map<string, Promise<void>>();
const readFailed = new Set<string>();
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
    found = { shown: '', stored: '', timer: null, writing: null, posted: null, generation: 0, gone: false, cutOnRead: 0 };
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
 * What the box holds once a stored text arrives after other text reached it
 * first: the stored text, then that text, unless one already holds the other.
 */
export function mergedDraft(stored: string, typed: string): string {
  if (stored === '' || typed.startsWith(stored)) return typed;
  if (typed.trim() === '' || stored.startsWith(typed)) return stored;
  return `${stored}\n\n${typed}`;
}

/**
 * Whether the conversation's stored text has been read (or its read failed),
 * so the composer may take typing. Conversations whose text this run has
 * already set need no read.
 */
export function draftReady(sessionId: string): boolean {
  return alreadyRead.has(sessionId) || readFailed.has(sessionId) || touched.has(sessionId);
}

/** Whether the conversation's stored text could not be read at its last opening. */
export function draftReadFailed(sessionId: string): boolean {
  return readFailed.has(sessionId) && !alreadyRead.has(sessionId);
}

/**
 * Reads the stored text of a conversation as it opens, once per run. A text
 * that arrives after other text reached the box is put before it
 * (mergedDraft), and written. Every answer bumps `draftsArrived`; a read
 * that fails lets the box open with a note and is tried again at the next
 * opening. Never rejects.
 */
export function loadComposerDraft(sessionId: string): Promise<void> {
  if (alreadyRead.has(sessionId)) return Promise.resolve();
  const pending = reading.get(sessionId);
  if (pending) return pending;
  const started = read(sessionId).then(
    (answer) => {
      if (!reading.has(sessionId)) return;
      alreadyRead.add(sessionId);
      readFailed.delete(sessionId);
      const record = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
      const content = typeof record.content === 'string' ? record.content : '';
      const cut = typeof record.cutChars === 'number' && record.cutChars > 0 ? record.cutChars : 0;
      if (content !== '' || cut !== 0) {
        const found = entry(sessionId);
        const shown = touched.has(sessionId) ? mergedDraft(content, found.shown) : content;
        found.shown = shown;
        found.stored = content;
        found.posted = null;
        found.cutOnRead = cut;
        if (shown !== content) scheduleWrite(sessionId, found);
      }
      draftsArrived.set(draftsArrived.get() + 1);
    },
    (reason: unknown) => {
      if (!reading.has(sessionId)) return;
      readFailed.add(sessionId);
      console.info(`the unsent text of ${sessionId} could not be read:`, reason);
      draftsArrived.set(draftsArrived.get() + 1);
    },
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

/**
 * Sends what is shown unless that text is already on its way or held, and
 * resolves once the program holds it; rejects with the program's error, the
 * text still due.
 */
async function write(sessionId: string, found: Entry): Promise<void> {
  const content = keptDraft(found.shown);
  if (found.gone) return;
  if (content === found.posted || (found.posted === null && content === found.stored)) {
    if (found.writing) await found.writing;
    return;
  }
  const generation = found.generation;
  found.posted = content;
  const writing = save(sessionId, content).then(
    () => {
      if (found.generation === generation) found.stored = content;
    },
    (reason: unknown) => {
      if (found.posted === content) found.posted = null;
      throw reason;
    },
  );
  found.writing = writing;
  try {
    await writing;
  } finally {
    if (found.writing === writing) found.writing = null;
  }
}

function cancelTimer(found: Entry): void {
  if (found.timer) clearTimeout(found.timer);
  found.timer = null;
}

/** Writes the entry's text once DRAFT_SAVE_DELAY_MS have passed without another change. */
function scheduleWrite(sessionId: string, found: Entry): void {
  cancelTimer(found);
  found.timer = setTimeout(() => {
    found.timer = null;
    write(sessionId, found).catch((reason: unknown) => {
      // A conversation deleted meanwhile took its text with it.
      if (entries.get(sessionId) === found) reportFailure(reason);
    });
  }, DRAFT_SAVE_DELAY_MS);
}

/** The composer's text changed: it is written once typing has paused for DRAFT_SAVE_DELAY_MS. */
export function setComposerDraft(sessionId: string, text: string): void {
  touched.add(sessionId);
  const found = entry(sessionId);
  found.shown = text;
  if (text.trim() === '') found.cutOnRead = 0;
  scheduleWrite(sessionId, found);
}

/**
 * The composer's text changed and the program must hold it at once.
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

/**
 * The composer's text `typed` goes out as a message: the box empties, and
 * the program is told the text (what of it is kept) as the conversation's
 * draft before the send is posted. The program clears that draft in the
 * step that stores the message (it clears a draft the message begins
 * with), so an end before the message is stored leaves it as the draft,
 * and a stored one never comes back as unsent. Call it just before posting
 * the send: the write is posted at once, ahead of it, and the program
 * keeps the two in that order. Nothing further is written for the empty
 * box; text typed next is written as usual.
 */
export function draftSent(sessionId: string, typed: string): void {
  touched.add(sessionId);
  const found = entry(sessionId);
  cancelTimer(found);
  // Writes still on their way were of text before this one.
  found.generation++;
  const content = keptDraft(typed);
  if (content.trim() !== '' && !found.gone) save(sessionId, content).catch(() => undefined);
  found.shown = '';
  found.stored = '';
  found.posted = null;
  found.cutOnRead = 0;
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
  readFailed.delete(sessionId);
  reading.delete(sessionId);
}

export function resetComposerDraftsForTesting(): void {
  for (const found of entries.values()) cancelTimer(found);
  entries.clear();
  touched.clear();
  alreadyRead.clear();
  readFailed.clear();
  reading.clear();
  save = () => Promise.resolve();
  read = () => Promise.resolve(null);
  reportFailure = () => {};
  draftsArrived.set(0);
}
