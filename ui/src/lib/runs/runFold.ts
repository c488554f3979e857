// One reply run as data: the "chat_delta" events of one request folded into
// the text so far, the steps with their states, and how the run ended. Pure,
// so the store that holds the runs and the tests share one set of rules.
//
// A run moves: running → (stopping) → finished. A progress step that starts
// closes the one still running (the program stores them the same way); the
// final delta closes whatever is left. An error, or a stop, decides how the
// still-running steps are closed so a finished run never shows "running".

export interface ChatDelta {
  requestId: string;
  sessionId: string;
  delta: string;
  done: boolean;
  error: string | null;
  status: string | null;
  skillName: string | null;
  phase: string | null;
  detail: string | null;
  speakable: boolean | null;
}

export type StepState = 'running' | 'done' | 'error' | 'cancelled';

export interface RunStep {
  phase: string;
  label: string;
  detail: string | null;
  skillName: string | null;
  state: StepState;
  startedAt: number;
  finishedAt: number | null;
}

export type RunOutcome = 'success' | 'failed' | 'cancelled';

export interface RunState {
  requestId: string;
  sessionId: string;
  text: string;
  /** The pieces the program marked as fit to be read aloud. */
  speakable: string;
  steps: RunStep[];
  /** The final delta arrived: no more text comes. */
  streamDone: boolean;
  /** Stop was asked for; the program finishes with what it has. */
  stopping: boolean;
  error: string | null;
  /** Set once the run is over. */
  outcome: RunOutcome | null;
  /** The program said the reply's stream ended before the provider finished it. */
  incomplete: boolean;
  deltaCount: number;
  startedAt: number;
}

function str(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

/** Reads an event payload as a delta, or null when it is not one. */
export function readDelta(payload: unknown): ChatDelta | null {
  if (!payload || typeof payload !== 'object') return null;
  const record = payload as Record<string, unknown>;
  if (typeof record.requestId !== 'string' || record.requestId === '') return null;
  return {
    requestId: record.requestId,
    sessionId: str(record.sessionId) ?? '',
    delta: str(record.delta) ?? '',
    done: record.done === true,
    error: str(record.error),
    status: str(record.status),
    skillName: str(record.skillName),
    phase: str(record.phase),
    detail: str(record.detail),
    speakable: typeof record.speakable === 'boolean' ? record.speakable : null,
  };
}

export function startRun(requestId: string, sessionId: string, now: number): RunState {
  return {
    requestId,
    sessionId,
    text: '',
    speakable: '',
    steps: [],
    streamDone: false,
    stopping: false,
    error: null,
    outcome: null,
    incomplete: false,
    deltaCount: 0,
    startedAt: now,
  };
}

/** The state a step opened by `phase` has from its start (the program's own rule). */
function stateOfPhase(phase: string): StepState {
  if (phase === 'error') return 'error';
  if (phase === 'tool_done') return 'done';
  if (phase === 'tool_cancelled' || phase === 'generation_cancelled') return 'cancelled';
  return 'running';
}

function closeRunning(steps: RunStep[], state: StepState, now: number): RunStep[] {
  return steps.some((step) => step.state === 'running')
    ? steps.map((step) => (step.state === 'running' ? { ...step, state, finishedAt: now } : step))
    : steps;
}

/** How still-running steps end once the run is over. */
function closingState(run: RunState): StepState {
  if (run.error !== null) return 'error';
  if (run.stopping) return 'cancelled';
  return 'done';
}

/** Folds one delta into the run. Deltas of other requests, and anything after the run finished, change nothing. */
export function applyDelta(run: RunState, delta: ChatDelta, now: number): RunState {
  if (delta.requestId !== run.requestId || run.outcome !== null) return run;
  const next: RunState = { ...run, deltaCount: run.deltaCount + 1 };
  if (delta.error) next.error = delta.error;
  if (delta.done) {
    next.streamDone = true;
    next.steps = closeRunning(run.steps, closingState(next), now);
    return next;
  }
  if (delta.delta !== '') {
    next.text = run.text + delta.delta;
    if (delta.speakable === true) next.speakable = run.speakable + delta.delta;
  }
  if (delta.phase === 'error' && isIncompleteLabel(delta.status ?? '')) next.incomplete = true;
  if (delta.phase !== null && delta.delta === '') {
    // Every new live step closes the one before it; "done" closes without opening one.
    const closed = closeRunning(run.steps, 'done', now);
    next.steps =
      delta.phase === 'done'
        ? closed
        : [
            ...closed,
            {
              phase: delta.phase,
              label: delta.status ?? delta.phase,
              detail: delta.detail,
              skillName: delta.skillName,
              state: stateOfPhase(delta.phase),
              startedAt: now,
              finishedAt: stateOfPhase(delta.phase) === 'running' ? null : now,
            },
          ];
  } else if (delta.error) {
    next.steps = closeRunning(run.steps, 'error', now);
  }
  return next;
}

/**
 * Labels of the failed step the program records when a reply's stream ended
 * before the provider said it was finished (the text is kept, cut off).
 */
export const INCOMPLETE_LABELS = ['Reply incomplete', '回复不完整'];

export function isIncompleteLabel(label: string): boolean {
  return INCOMPLETE_LABELS.includes(label.trim());
}

/** Texts the program stores for a reply that was stopped before any text came. */
export const CANCELLED_TEXTS = ['Generation cancelled.', '生成已取消', '已停止生成。'];

export function isCancelledText(text: string): boolean {
  return CANCELLED_TEXTS.includes(text.trim());
}

/** The run once its command answered (or failed): its outcome decided and no step left running. */
export function finishRun(run: RunState, now: number, commandError: string | null = null): RunState {
  if (run.outcome !== null) return run;
  const error = run.error ?? commandError;
  const outcome: RunOutcome = error !== null ? 'failed' : run.stopping || isCancelledText(run.text) ? 'cancelled' : 'success';
  const ended = { ...run, error };
  return { ...ended, outcome, steps: closeRunning(run.steps, closingState(ended), now) };
}

/** The step shown as the run's current activity: the running one, else the last. */
export function currentStep(run: RunState): RunStep | null {
  for (let i = run.steps.length - 1; i >= 0; i--) if (run.steps[i].state === 'running') return run.steps[i];
  return run.steps.at(-1) ?? null;
}
