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
  type VirtualItem,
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

/**
 * Whether a size change of `item` must move the scroll position to keep what
 * is on screen in place. The drawn items flow one below the other from the
 * first one's offset, so a change moves what is drawn below the item and
 * nothing else: the last item moves nothing. The virtualiser's own rule
 * (an item above the view is compensated) would, for the last item, push a
 * reader who is inside it by the whole difference. Otherwise its rule holds:
 * a first measurement of an item starting above the view, or a later one of
 * an item wholly above it while not scrolling back.
 */
export function keepsViewOnResize(item: VirtualItem, count: number, scrollOffset: number, firstMeasure: boolean, backward: boolean): boolean {
  if (item.index >= count - 1) return false;
  if (firstMeasure) return item.start < scrollOffset;
  return item.start + item.size <= scrollOffset && !backward;
}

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
  const [list] = useState(() => {
    const created = new Virtualizer<HTMLElement, Element>(options);
    created.shouldAdjustScrollPositionOnItemSizeChange = (item, _delta, instance) =>
      keepsViewOnResize(item, instance.options.count, instance.scrollOffset ?? 0, !instance.itemSizeCache.has(item.key), instance.scrollDirection === 'backward');
    return created;
  });
  list.setOptions(options);
  useLayoutEffect(() => list._didMount(), [list]);
  useLayoutEffect(() => {
    list._willUpdate();
  });
  return list;
}
