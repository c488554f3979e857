// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { runWhenIdle } from '../idle';
import { warmReplyRendering } from './warm';

describe('idle work', () => {
  it('runs one step per idle moment, in order, and stops at a step that throws', () => {
    const moments: Array<() => void> = [];
    const done: string[] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    runWhenIdle(
      [() => done.push('a'), () => done.push('b'), () => { throw new Error('broken'); }, () => done.push('never')],
      (callback) => moments.push(callback),
    );
    expect(done).toEqual([]);
    moments.shift()!();
    expect(done).toEqual(['a']);
    while (moments.length > 0) moments.shift()!();
    expect(done).toEqual(['a', 'b']);
    expect(warn).toHaveBeenCalledOnce();
    warn.mockRestore();
  });
});

describe('warming reply rendering', () => {
  it('draws its sample out of sight, takes it away again, and does it once per page life', async () => {
    const drawn: string[] = [];
    const watch = new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) drawn.push(`added ${(node as Element).getAttribute('aria-hidden')} ${(node as Element).querySelectorAll('.md-block').length}`);
        for (const node of record.removedNodes) drawn.push(`removed ${(node as Element).getAttribute('aria-hidden')}`);
      }
    });
    watch.observe(document.body, { childList: true });
    warmReplyRendering();
    warmReplyRendering();
    await vi.waitFor(() => expect(drawn).toHaveLength(2), { timeout: 3000 });
    expect(drawn).toEqual(['added true 7', 'removed true']);

    warmReplyRendering();
    await new Promise((resolve) => setTimeout(resolve, 300));
    watch.disconnect();
    expect(drawn).toHaveLength(2);
    expect(document.body.children).toHaveLength(0);
  });
});
