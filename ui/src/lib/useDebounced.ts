// A value that follows another one after it has been still for a moment, so a
// search field does not ask the program on every keystroke.

import { useEffect, useState } from 'preact/hooks';

/** How long typing must pause before a search runs. */
export const SEARCH_DEBOUNCE_MS = 250;

export function useDebounced<T>(value: T, delayMs = SEARCH_DEBOUNCE_MS): T {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), delayMs);
    return () => clearTimeout(timer);
  }, [value, delayMs]);
  return settled;
}
