import { afterEach, describe, expect, it, vi } from 'vitest';
import { deckOf, ERROR_TOAST_DURATION_MS, toast, TOAST_DURATION_MS } from './Toast';

afterEach(() => {
  for (const entry of toast.current()) toast.dismiss(entry.id);
  vi.useRealTimers();
});

describe('notices', () => {
  it('leave by themselves, errors later than the rest', async () => {
    vi.useFakeTimers();
    toast.show('saved', 'success');
    toast.show('could not save', 'error');
    await vi.advanceTimersByTimeAsync(TOAST_DURATION_MS);
    expect(toast.current().map((entry) => entry.text)).toEqual(['could not save']);
    await vi.advanceTimersByTimeAsync(ERROR_TOAST_DURATION_MS - TOAST_DURATION_MS);
    expect(toast.current()).toEqual([]);
  });

  it('lose their errors at once on request, keeping the others', () => {
    toast.show('first error', 'error');
    toast.show('imported', 'info');
    toast.show('second error', 'error');
    toast.dismissErrors();
    expect(toast.current().map((entry) => entry.text)).toEqual(['imported']);
  });

  it('are drawn as a deck of the newest three, the newest in front', () => {
    for (const text of ['one', 'two', 'three', 'four']) toast.show(text);
    expect(deckOf(toast.current()).map(({ entry, depth }) => [entry.text, depth])).toEqual([
      ['four', 0],
      ['three', 1],
      ['two', 2],
    ]);
  });
});
