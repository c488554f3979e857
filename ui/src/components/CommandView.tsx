// Renders a command's state: its content when ready, otherwise the matching
// loading, error or not-available state.

import type { ComponentChildren, JSX } from 'preact';
import type { CommandState } from '../lib/useCommand';
import { ErrorState, LoadingState, NotAvailableState } from './States';

interface CommandViewProps<T> {
  state: CommandState<T>;
  onRetry?: () => void;
  /** Smaller states, for a section among others on the same page. */
  compact?: boolean;
  children: (data: T) => ComponentChildren;
}

export function CommandView<T>({ state, onRetry, compact, children }: CommandViewProps<T>): JSX.Element {
  if (state.status === 'unavailable') return <NotAvailableState command={state.command} compact={compact} />;
  if (state.status === 'error' && state.data === undefined) return <ErrorState text={state.text} onRetry={onRetry} compact={compact} />;
  if (state.status === 'loading' && state.data === undefined) return <LoadingState compact={compact} />;
  return <>{children(state.data as T)}</>;
}
