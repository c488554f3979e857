// One queue of drawing work for every long stored message on the page, run
// a frame's budget at a time: a conversation with many long messages takes
// no longer per frame than one with a single one.

/** Time a frame may spend on the queue. */
export const FRAME_BUDGET_MS = 8;

/** A piece of drawing work: does one bounded step, answers whether more is left. */
export type FrameTask = () => boolean;

const tasks = new Set<FrameTask>();
let frame: number | null = null;

function runFrame(): void {
  frame = null;
  const started = performance.now();
  // Round-robin, so each message gets its share of the frame.
  while (tasks.size > 0 && performance.now() - started < FRAME_BUDGET_MS) {
    for (const task of [...tasks]) {
      if (!task()) tasks.delete(task);
      if (performance.now() - started >= FRAME_BUDGET_MS) break;
    }
  }
  if (tasks.size > 0) frame = requestAnimationFrame(runFrame);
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
    }
  };
}
