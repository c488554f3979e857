// Renders a command's state: its content when ready, otherwise the matching
// loading, error or not-available state.

import type { ComponentChildren, JSX } from 'preact';
import type { CommandState } from '../lib/useCommand';
import { ErrorState, LoadingState, NotAvailableState } from './States';

interface CommandViewProps<T> {
  state: CommandState<T>;
  onRetry?: () => void;
  children: (data: T) => ComponentChildren;
}

export function CommandView<T>({ state, onRetry, children }: CommandViewProps<T>): JSX.Element {
  if (state.status === 'unavailable') return <NotAvailableState command={state.command} />;
  if (state.status === 'error' && state.data === undefined) return <ErrorState text={state.text} onRetry={onRetry} />;
  if (state.status === 'loading' && state.data === undefined) return <LoadingState />;
  return <>{children(state.data as T)}</>;
}
