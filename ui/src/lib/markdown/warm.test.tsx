// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { runWhenIdle } from '../idle';
import { WARM_BLOCKS, warmReplyRendering } from './warm';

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
  it('draws its sample out of sight a block more at a time, takes it away again, and does it once per page life', async () => {
    const hosts: string[] = [];
    const drawnBlocks: number[] = [];
    const watch = new MutationObserver((records) => {
      for (const record of records) {
        if (record.target !== document.body) continue;
        for (const node of record.addedNodes) hosts.push(`added ${(node as Element).getAttribute('aria-hidden')}`);
        for (const node of record.removedNodes) hosts.push(`removed ${(node as Element).getAttribute('aria-hidden')}`);
      }
      const host = document.body.querySelector('[aria-hidden=true]');
      if (host) drawnBlocks.push(host.querySelectorAll('.md-block').length);
    });
    watch.observe(document.body, { childList: true, subtree: true });
    warmReplyRendering();
    warmReplyRendering();
    await vi.waitFor(() => expect(hosts).toHaveLength(2), { timeout: 5000 });
    expect(hosts).toEqual(['added true', 'removed true']);
    // One idle step per block: the first draws one block, the last all of them.
    expect(drawnBlocks[0]).toBe(1);
    expect(drawnBlocks.at(-1)).toBe(WARM_BLOCKS.length);
    expect(drawnBlocks).toEqual([...drawnBlocks].sort((a, b) => a - b));

    warmReplyRendering();
    await new Promise((resolve) => setTimeout(resolve, 300));
    watch.disconnect();
    expect(hosts).toHaveLength(2);
    expect(document.body.children).toHaveLength(0);
  });
});
