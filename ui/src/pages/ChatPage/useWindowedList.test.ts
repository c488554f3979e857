import { describe, expect, it } from 'vitest';
import { keepsViewOnResize } from './useWindowedList';

const item = (index: number, start: number, size: number) => ({ index, key: `k${index}`, start, size, end: start + size, lane: 0 });

describe('whether a size change moves the scroll position', () => {
  it.each([
    // The last item (the reply being written, or just finished) moves nothing drawn, wherever the reader is.
    { name: 'last item first measured, reader inside it', item: item(9, 900, 120), first: true, backward: false, offset: 1500, keeps: false },
    { name: 'last item re-measured, wholly above the view', item: item(9, 900, 120), first: false, backward: false, offset: 1500, keeps: false },
    { name: 'earlier item first measured above the view', item: item(3, 300, 100), first: true, backward: false, offset: 350, keeps: true },
    { name: 'earlier item first measured below the view top', item: item(3, 300, 100), first: true, backward: false, offset: 250, keeps: false },
    { name: 'earlier item re-measured, spanning the view top', item: item(3, 300, 100), first: false, backward: false, offset: 350, keeps: false },
    { name: 'earlier item re-measured, wholly above the view', item: item(3, 300, 100), first: false, backward: false, offset: 400, keeps: true },
    { name: 'earlier item re-measured while scrolling back', item: item(3, 300, 100), first: false, backward: true, offset: 400, keeps: false },
  ])('$name', ({ item: resized, first, backward, offset, keeps }) => {
    expect(keepsViewOnResize(resized, 10, offset, first, backward)).toBe(keeps);
  });
});
