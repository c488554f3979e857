import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  charactersCutOnRead,
  charactersNotKept,
  composerDraft,
  DRAFT_KEPT_CHARS,
  DRAFT_SAVE_DELAY_MS,
  draftReadFailed,
  draftReady,
  draftSent,
  draftsArrived,
  flushComposerDrafts,
  forgetComposerDraft,
  hasUnwrittenDrafts,
  keptDraft,
  loadComposerDraft,
  mergedDraft,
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

  it('sends each text as it is due, without waiting for the one before, and sends a text on its way only once', async () => {
    const peer = program();
    setDraftSaver(peer.saver);
    const first = writeComposerDraftNow('s1', 'draft one');
    setComposerDraft('s1', 'draft two');
    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS);
    // The program takes them in this order, one at a time.
    expect(peer.writes.map((w) => w.content)).toEqual(['draft one', 'draft two']);
    const flushed = flushComposerDrafts();
    await settle();
    expect(peer.writes).toHaveLength(2);
    expect(hasUnwrittenDrafts()).toBe(true);

    peer.writes[0].answer();
    peer.writes[1].answer();
    await first;
    await flushed;
    expect(peer.held.get('s1')).toBe('draft two');
    expect(hasUnwrittenDrafts()).toBe(false);
  });

  it('reads a conversation\'s stored text once, as it opens, and puts it before text that reached the box first', async () => {
    const peer = program();
    setDraftSaver(peer.saver);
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
    expect(['kept', 'typed', 'odd', 'empty', 'failing'].map(draftReady)).toEqual([false, false, false, false, false]);
    setComposerDraft('typed', 'newer than the stored one');
    await Promise.all(['kept', 'kept', 'typed', 'odd', 'empty', 'failing'].map(loadComposerDraft));
    await loadComposerDraft('kept');
    stop();
    expect(reads).toEqual(['kept', 'typed', 'odd', 'empty', 'failing']);
    expect(composerDraft('kept')).toBe('stored text');
    expect(composerDraft('odd')).toBe('');
    // Never a silent overwrite: the stored text comes first, and both are written.
    expect(composerDraft('typed')).toBe('stored earlier\n\nnewer than the stored one');
    expect(arrivals).toHaveLength(5);
    expect(['kept', 'typed', 'odd', 'empty', 'failing'].map(draftReady)).toEqual([true, true, true, true, true]);
    expect(draftReadFailed('failing')).toBe(true);
    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS);
    expect(peer.writes.map((w) => [w.sessionId, w.content])).toEqual([['typed', 'stored earlier\n\nnewer than the stored one']]);
    peer.writes[0].answer();
    await settle();
    // A stored text is already with the program: nothing to write for it.
    expect(hasUnwrittenDrafts()).toBe(false);
    // A read that failed is tried again at the next opening.
    await loadComposerDraft('failing');
    expect(reads.filter((id) => id === 'failing')).toHaveLength(2);
  });

  it.each([
    ['nothing before', '', 'typed', 'typed'],
    ['the typed text goes on from it', 'draft', 'draft and more', 'draft and more'],
    ['the stored text holds what was typed', 'draft and more', 'draft', 'draft and more'],
    ['only blanks were typed', 'draft', '  ', 'draft'],
    ['two texts', 'one', 'two', 'one\n\ntwo'],
  ])('merges a late stored text when %s', (_, stored, typed, merged) => {
    expect(mergedDraft(stored, typed)).toBe(merged);
  });

  it('holds a sent text as the draft until the program stores the message, and never writes the empty box over it', async () => {
    const peer = program();
    setDraftSaver(peer.saver);
    const posted: string[] = [];
    const saving = peer.saver;
    setDraftSaver((sessionId, content) => {
      posted.push(`save ${content}`);
      return saving(sessionId, content);
    });
    setComposerDraft('s1', 'hel');
    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS);
    // A write of an older text is still on its way when the message goes.
    setComposerDraft('s1', 'hello there');
    draftSent('s1', 'hello there');
    posted.push('send');
    expect(posted).toEqual(['save hel', 'save hello there', 'send']);
    peer.writes.forEach((w) => w.answer());
    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS * 2);
    // The program clears it when it stores the message; the page writes nothing more.
    expect(peer.writes.map((w) => w.content)).toEqual(['hel', 'hello there']);
    expect(composerDraft('s1')).toBe('');
    expect(hasUnwrittenDrafts()).toBe(false);
    // Text typed next is written as usual.
    setComposerDraft('s1', 'next');
    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS);
    expect(peer.writes.map((w) => w.content)).toEqual(['hel', 'hello there', 'next']);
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
