// Loads one command's answer for a page, with the states every page shows:
// loading, ready, failed, or not available yet (the command's subsystem is not
// built). A reload keeps the old data on screen until the new answer arrives.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import type { CommandName } from '../commands';
import { classifyCommandError } from './commandError';

export type CommandState<T> =
  | { status: 'loading'; data?: T }
  | { status: 'ready'; data: T }
  | { status: 'error'; text: string; data?: T }
  | { status: 'unavailable'; command: string };

export interface CommandResult<T> {
  state: CommandState<T>;
  reload: () => void;
}

/** What to show: the last answer, kept while a reload is on its way and after a reload failed. */
export function shownData<T>(state: CommandState<T>): T | undefined {
  return 'data' in state ? state.data : undefined;
}

/** The state that one answer (or one rejection) of a command leads to. */
export function settle<T>(outcome: { value: T } | { reason: unknown }): CommandState<T> {
  if ('value' in outcome) return { status: 'ready', data: outcome.value };
  const problem = classifyCommandError(errorText(outcome.reason));
  if (problem.kind === 'unavailable') return { status: 'unavailable', command: problem.command };
  return { status: 'error', text: problem.text };
}

/**
 * Runs `name` with `args` on mount and on every reload. `argsKey` must change
 * whenever the arguments do (a JSON text of them serves). Answers that arrive
 * after a newer call started, or after unmount, are dropped.
 */
export function useCommand<T>(name: CommandName, args: Record<string, unknown> = {}, argsKey = ''): CommandResult<T> {
  const [state, setState] = useState<CommandState<T>>({ status: 'loading' });
  const generation = useRef(0);
  const [tick, setTick] = useState(0);
  const argsRef = useRef(args);
  argsRef.current = args;

  useEffect(() => {
    const mine = ++generation.current;
    setState((previous) => ({ status: 'loading', data: 'data' in previous ? previous.data : undefined }));
    invoke<T>(name, argsRef.current).then(
      (value) => mine === generation.current && setState(settle<T>({ value })),
      (reason) => mine === generation.current && setState(settle<T>({ reason })),
    );
    return () => {
      if (generation.current === mine) generation.current++;
    };
  }, [name, argsKey, tick]);

  const reload = useCallback(() => setTick((n) => n + 1), []);
  return { state, reload };
}
