// What the mascot shows when it follows the program: thinking while a reply is
// prepared, at work while a tool runs, speaking while a reply streams in or is
// read aloud, upset for a moment after a reply failed, idle otherwise.

import type { ActiveRun } from '../../lib/runs/runStore';
import { currentStep } from '../../lib/runs/runFold';

export type Activity = 'idle' | 'think' | 'tool' | 'speak' | 'error';

/** How long the error pose stays after a reply failed. */
export const ERROR_POSE_MS = 4000;

export function programActivity(runs: ActiveRun[], reading: boolean, failedAt: number | null, now: number): Activity {
  if (runs.some((run) => run.error !== null)) return 'error';
  if (failedAt !== null && now - failedAt < ERROR_POSE_MS) return 'error';
  if (runs.some((run) => run.text !== '' && !run.streamDone)) return 'speak';
  const working = runs.filter((run) => !run.streamDone);
  if (working.some((run) => currentStep(run)?.state === 'running' && currentStep(run)?.phase === 'tool_calling')) return 'tool';
  if (working.length > 0) return 'think';
  return reading ? 'speak' : 'idle';
}

/** The poses an activity moves between, in order; the caller keeps only those the manifest has. */
export const ACTIVITY_POSES: Record<Activity, string[]> = {
  idle: ['idle', 'idle-in'],
  think: ['think'],
  tool: ['tool'],
  speak: ['speak-a', 'speak-b'],
  error: ['error'],
};

/** How long each pose of an activity's cycle is held. */
export const ACTIVITY_FRAME_MS: Record<Activity, number> = { idle: 1600, think: 1000, tool: 1000, speak: 220, error: 1000 };
