// One queue of drawing work for every long stored message on the page, run
// a frame's budget at a time: a conversation with many long messages takes
// no longer per frame than one with a single one. What the work drew is laid
// out after the budget is spent, so the budget follows how far apart the
// frames come: it shrinks when laying out made them late.

/** Most time a frame may spend on the queue. */
export const FRAME_BUDGET_MS = 8;
/** Least: the queue always moves on. */
const FRAME_BUDGET_MIN_MS = 1;
/** How far apart frames may come while a message is drawn. */
const FRAME_INTERVAL_TARGET_MS = 33;

/** A piece of drawing work: does one bounded step, answers whether more is left. */
export type FrameTask = () => boolean;

const tasks = new Set<FrameTask>();
let frame: number | null = null;
let budget = FRAME_BUDGET_MS;
let lastFrame: number | null = null;

/** The budget of the next frame, after one that came `interval` ms after the last. */
export function nextBudget(current: number, interval: number): number {
  const scaled = current * Math.min(1.5, FRAME_INTERVAL_TARGET_MS / Math.max(interval, 1));
  return Math.min(FRAME_BUDGET_MS, Math.max(FRAME_BUDGET_MIN_MS, scaled));
}

function runFrame(now: number): void {
  frame = null;
  if (lastFrame !== null) budget = nextBudget(budget, now - lastFrame);
  lastFrame = now;
  const started = performance.now();
  // Round-robin, so each message gets its share of the frame.
  while (tasks.size > 0 && performance.now() - started < budget) {
    for (const task of [...tasks]) {
      if (!task()) tasks.delete(task);
      if (performance.now() - started >= budget) break;
    }
  }
  if (tasks.size > 0) {
    frame = requestAnimationFrame(runFrame);
  } else {
    lastFrame = null;
    budget = FRAME_BUDGET_MS;
  }
}

/** Queues `task` to run at the coming frames until it answers false; the returned function takes it off. */
export function runInFrames(task: FrameTask): () => void {
  tasks.add(task);
  frame ??= requestAnimationFrame(runFrame);
  return () => {
    tasks.delete(task);
    if (tasks.size === 0 && frame !== null) {
      cancelAnimationFrame(frame);
      frame = null;
      lastFrame = null;
      budget = FRAME_BUDGET_MS;
    }
  };
}
