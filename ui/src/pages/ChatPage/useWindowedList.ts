// A list that draws only the items near the visible part of its scrolling
// element, measured as they are drawn (TanStack's virtualiser, bound to
// Preact the way its own framework adapters bind it). A long conversation
// then costs what fits on screen, not what it holds.

import type { RefObject } from 'preact';
import { useLayoutEffect, useReducer, useState } from 'preact/hooks';
import {
  Virtualizer,
  elementScroll,
  measureElement,
  observeElementOffset,
  observeElementRect,
  type VirtualizerOptions,
} from '@tanstack/virtual-core';

export interface WindowedListOptions {
  count: number;
  /** A stable key per item, so measurements follow items when older ones are put in front. */
  itemKey: (index: number) => string;
  /** A first guess of an item's height, in pixels, before it is measured. */
  estimateSize: (index: number) => number;
  scrollRef: RefObject<HTMLElement>;
  /** Pixels between the scrolling element's top and the list's top. */
  scrollMargin: number;
  /** Items drawn beyond each edge of the visible part. */
  overscan: number;
}

export type WindowedList = Virtualizer<HTMLElement, Element>;

/** The list's virtualiser, kept for the component's life and re-rendering it when its window moves. */
export function useWindowedList({ count, itemKey, estimateSize, scrollRef, scrollMargin, overscan }: WindowedListOptions): WindowedList {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const options: VirtualizerOptions<HTMLElement, Element> = {
    count,
    getScrollElement: () => scrollRef.current,
    estimateSize,
    getItemKey: itemKey,
    scrollMargin,
    overscan,
    observeElementRect,
    observeElementOffset,
    scrollToFn: elementScroll,
    measureElement,
    onChange: () => rerender(undefined),
  };
  const [list] = useState(() => new Virtualizer<HTMLElement, Element>(options));
  list.setOptions(options);
  useLayoutEffect(() => list._didMount(), [list]);
  useLayoutEffect(() => {
    list._willUpdate();
  });
  return list;
}
