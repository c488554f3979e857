// Sorts a command's error text into the states a page shows: a command whose
// subsystem is not built yet is a known gap, not a failure to retry.

export type CommandProblem =
  | { kind: 'unavailable'; command: string }
  | { kind: 'error'; text: string };

const UNAVAILABLE = /^command `([^`]+)` is not available yet$/;

/** Classifies one error text exactly as the program words the "not built yet" answer. */
export function classifyCommandError(text: string): CommandProblem {
  const match = UNAVAILABLE.exec(text.trim());
  if (match) return { kind: 'unavailable', command: match[1] };
  return { kind: 'error', text };
}
