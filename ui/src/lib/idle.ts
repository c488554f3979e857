// Work the page can put off until it has nothing else to do: one step per
// idle moment, so a click or a streamed piece arriving meanwhile waits for one
// short step at most. Engines without idle callbacks get a short timer.

type IdleScheduler = (callback: () => void) => void;

const whenIdle: IdleScheduler =
  typeof requestIdleCallback === 'function'
    ? (callback) => void requestIdleCallback(callback, { timeout: 1000 })
    : (callback) => void setTimeout(callback, 16);

/** Runs `steps` in order, each in its own idle moment; a step that throws ends the run. */
export function runWhenIdle(steps: ReadonlyArray<() => void>, schedule: IdleScheduler = whenIdle): void {
  let next = 0;
  const step = () => {
    if (next >= steps.length) return;
    try {
      steps[next++]();
    } catch (error) {
      console.warn('idle work stopped', error);
      return;
    }
    schedule(step);
  };
  schedule(step);
}
