import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  charactersCutOnRead,
  charactersNotKept,
  composerDraft,
  DRAFT_KEPT_CHARS,
  DRAFT_SAVE_DELAY_MS,
  draftsArrived,
  flushComposerDrafts,
  forgetComposerDraft,
  hasUnwrittenDrafts,
  keptDraft,
  loadComposerDraft,
  resetComposerDraftsForTesting,
  setComposerDraft,
  setDraftReader,
  setDraftSaver,
  writeComposerDraftNow,
} from './composerDrafts';

/** A program that answers each write when the test says so, and records what it holds. */
function program() {
  const writes: Array<{ sessionId: string; content: string; answer: (error?: string) => void }> = [];
  const held = new Map<string, string>();
  const saver = (sessionId: string, content: string) =>
    new Promise<void>((resolve, reject) => {
      writes.push({
        sessionId,
        content,
        answer: (error) => {
          if (error) return reject(error);
          held.set(sessionId, content);
          resolve();
        },
      });
    });
  return { writes, held, saver };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('the unsent text of each conversation', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    resetComposerDraftsForTesting();
    vi.useRealTimers();
  });

  it('is written once typing pauses, with the newest text, per conversation', async () => {
    const peer = program();
    setDraftSaver(peer.saver);
    for (const text of ['h', 'he', 'hel', 'hello']) {
      setComposerDraft('s1', text);
      await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS - 1);
    }
    setComposerDraft('s2', 'other');
    expect(peer.writes).toHaveLength(0);
    expect(hasUnwrittenDrafts()).toBe(true);

    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS);
    expect(peer.writes.map((w) => [w.sessionId, w.content])).toEqual([
      ['s1', 'hello'],
      ['s2', 'other'],
    ]);
    peer.writes.forEach((w) => w.answer());
    await settle();
    expect(hasUnwrittenDrafts()).toBe(false);
    expect(composerDraft('s1')).toBe('hello');
    expect(composerDraft('unknown')).toBe('');
  });

  it('keeps one write on its way at a time, so the program never ends with an older text', async () => {
    const peer = program();
    setDraftSaver(peer.saver);
    const first = writeComposerDraftNow('s1', 'draft one');
    setComposerDraft('s1', 'draft two');
    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS);
    expect(peer.writes.map((w) => w.content)).toEqual(['draft one']);

    peer.writes[0].answer();
    await settle();
    expect(peer.writes.map((w) => w.content)).toEqual(['draft one', 'draft two']);
    peer.writes[1].answer();
    await first;
    expect(peer.held.get('s1')).toBe('draft two');
    expect(hasUnwrittenDrafts()).toBe(false);
  });

  it('reads a conversation\'s stored text once, as it opens, unless it was typed in first', async () => {
    const reads: string[] = [];
    const stored: Record<string, unknown> = {
      kept: { content: 'stored text', cutChars: 0 },
      typed: { content: 'stored earlier', cutChars: 0 },
      odd: 42,
      empty: { content: '', cutChars: 0 },
    };
    setDraftReader(async (sessionId) => {
      reads.push(sessionId);
      if (sessionId === 'failing') throw 'database is locked';
      return stored[sessionId];
    });
    const arrivals: number[] = [];
    const stop = draftsArrived.subscribe((n) => arrivals.push(n));
    setComposerDraft('typed', 'newer than the stored one');
    await Promise.all(['kept', 'kept', 'typed', 'odd', 'empty', 'failing'].map(loadComposerDraft));
    await loadComposerDraft('kept');
    stop();
    expect(reads).toEqual(['kept', 'odd', 'empty', 'failing']);
    expect(composerDraft('typed')).toBe('newer than the stored one');
    expect(composerDraft('kept')).toBe('stored text');
    expect(composerDraft('odd')).toBe('');
    expect(arrivals).toEqual([1]);
    // A stored text is already with the program: nothing to write for it.
    forgetComposerDraft('typed');
    expect(hasUnwrittenDrafts()).toBe(false);
    // A read that failed is tried again at the next opening.
    await loadComposerDraft('failing');
    expect(reads.filter((id) => id === 'failing')).toHaveLength(2);
  });

  it('writes no more than the bound, counting characters, and says how much is past it', async () => {
    const peer = program();
    setDraftSaver(peer.saver);
    // Emoji are two UTF-16 units each: the bound counts them once.
    const atBound = '😀'.repeat(DRAFT_KEPT_CHARS);
    expect(keptDraft(atBound)).toBe(atBound);
    expect(charactersNotKept(atBound)).toBe(0);
    const over = `${atBound}ab😀`;
    expect(keptDraft(over)).toBe(atBound);
    expect(charactersNotKept(over)).toBe(3);

    setComposerDraft('s1', over);
    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS);
    expect(peer.writes.map((w) => w.content)).toEqual([atBound]);
    peer.writes[0].answer();
    await settle();
    // Typing past the bound changes nothing that is kept: nothing more is due.
    setComposerDraft('s1', `${over}c`);
    expect(hasUnwrittenDrafts()).toBe(false);
    await flushComposerDrafts();
    expect(peer.writes).toHaveLength(1);
    expect(composerDraft('s1')).toBe(`${over}c`);
  });

  it('remembers how much of a stored text was left out until the box is emptied', async () => {
    setDraftReader(async () => ({ content: 'the beginning', cutChars: 2048 }));
    await loadComposerDraft('long');
    expect(composerDraft('long')).toBe('the beginning');
    expect(charactersCutOnRead('long')).toBe(2048);
    setComposerDraft('long', 'the beginning, edited');
    expect(charactersCutOnRead('long')).toBe(2048);
    setComposerDraft('long', '  ');
    expect(charactersCutOnRead('long')).toBe(0);
  });

  it('leaves a failed write due: the failure is reported and closing the window tries again', async () => {
    const peer = program();
    const failures: unknown[] = [];
    setDraftSaver(peer.saver, (reason) => failures.push(reason));
    setComposerDraft('s1', 'precious');
    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS);
    peer.writes[0].answer('database is locked');
    await settle();
    expect(failures).toEqual(['database is locked']);
    expect(hasUnwrittenDrafts()).toBe(true);

    const flushed = flushComposerDrafts();
    await settle();
    expect(peer.writes.map((w) => w.content)).toEqual(['precious', 'precious']);
    peer.writes[1].answer();
    await flushed;
    expect(peer.held.get('s1')).toBe('precious');
    expect(hasUnwrittenDrafts()).toBe(false);

    setComposerDraft('s1', 'again');
    const refused = flushComposerDrafts();
    await settle();
    peer.writes[2].answer('disk full');
    await expect(refused).rejects.toBe('disk full');
  });

  it('forgets a deleted conversation: nothing more is written and a late failure is not reported', async () => {
    const peer = program();
    const failures: unknown[] = [];
    setDraftSaver(peer.saver, (reason) => failures.push(reason));
    setComposerDraft('gone', 'typed before the delete');
    setComposerDraft('gone-later', 'written while deleted');
    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS);
    forgetComposerDraft('gone-later');
    peer.writes[1].answer('Session not found.');
    setComposerDraft('gone', 'typed again');
    forgetComposerDraft('gone');
    peer.writes[0].answer();
    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS * 2);
    expect(peer.writes).toHaveLength(2);
    expect(failures).toEqual([]);
    expect(hasUnwrittenDrafts()).toBe(false);
    expect(composerDraft('gone')).toBe('');
  });
});
