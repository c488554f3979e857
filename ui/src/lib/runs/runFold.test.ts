import { describe, expect, it } from 'vitest';
import { applyDelta, currentStep, finishRun, readDelta, startRun, type ChatDelta, type RunState } from './runFold';

function delta(fields: Partial<ChatDelta>): ChatDelta {
  return { requestId: 'r1', sessionId: 's1', delta: '', done: false, error: null, status: null, skillName: null, phase: null, detail: null, speakable: null, ...fields };
}

function fold(deltas: Array<Partial<ChatDelta>>, run: RunState = startRun('r1', 's1', 0)): RunState {
  return deltas.reduce((state, fields, index) => applyDelta(state, delta(fields), (index + 1) * 100), run);
}

const step = (phase: string, status = phase, extra: Partial<ChatDelta> = {}) => ({ phase, status, ...extra });

describe('a reply run folded from its deltas', () => {
  it('joins its own pieces, keeps the speakable ones apart and ignores other requests', () => {
    const run = fold([
      { delta: 'Hel', speakable: true },
      { requestId: 'r2', delta: 'XX', speakable: true },
      { delta: 'lo', speakable: true },
      { delta: ' [cancelled]', speakable: false },
    ]);
    expect(run.text).toBe('Hello [cancelled]');
    expect(run.speakable).toBe('Hello');
    expect(run.deltaCount).toBe(3);
  });

  it('closes the running step when the next starts, and every step at the final delta', () => {
    const running = fold([step('preparing', 'Preparing context'), step('model_request', 'Requesting model'), step('tool_calling', 'Calling web_search', { skillName: 'web_search' })]);
    expect(running.steps.map((s) => [s.phase, s.state])).toEqual([['preparing', 'done'], ['model_request', 'done'], ['tool_calling', 'running']]);
    expect(running.steps[0].finishedAt).toBe(200);
    expect(currentStep(running)?.skillName).toBe('web_search');
    const ended = fold([step('tool_done', 'web_search completed'), { delta: 'Answer', speakable: true }, step('done', 'Done'), { done: true, status: '已完成', phase: 'done' }], running);
    expect(ended.steps.map((s) => s.state)).toEqual(['done', 'done', 'done', 'done']);
    expect(ended.steps).toHaveLength(4); // neither "done" delta is a step
    expect(ended.streamDone).toBe(true);
  });

  it('marks a failure live: the error kept and the running step closed as failed', () => {
    const run = fold([step('responding', 'Generating reply'), { delta: 'Model call failed…', error: 'HTTP 500', speakable: false }, { done: true, phase: 'done', status: '已完成' }]);
    expect(run.error).toBe('HTTP 500');
    expect(run.steps.map((s) => s.state)).toEqual(['error']);
    expect(finishRun(run, 900).outcome).toBe('failed');
  });

  it('marks a reply whose stream was cut off as incomplete, in either language, but not any failed step', () => {
    for (const label of ['Reply incomplete', '回复不完整']) {
      const run = fold([step('responding', 'Generating reply'), { delta: 'Half a sent', speakable: true }, step('error', label), { done: true, phase: 'done', status: '已完成' }]);
      expect(run.incomplete).toBe(true);
      expect(finishRun(run, 900)).toMatchObject({ outcome: 'success', incomplete: true });
    }
    expect(fold([step('error', 'Missing required capability'), { delta: 'No tool for that.' }]).incomplete).toBe(false);
  });

  it('takes the program\'s states of tool and cancellation steps as they come', () => {
    const run = fold([step('tool_calling', 'Calling'), step('error', 'calc failed'), step('tool_cancelled', 'Cancelled')]);
    expect(run.steps.map((s) => s.state)).toEqual(['done', 'error', 'cancelled']);
  });

  it('ends stopped runs as cancelled with no step left running', () => {
    const stopping = { ...fold([step('responding', 'Generating reply'), { delta: 'Part' }]), stopping: true };
    const ended = finishRun(stopping, 500);
    expect(ended.outcome).toBe('cancelled');
    expect(ended.steps.map((s) => s.state)).toEqual(['cancelled']);
    expect(finishRun(fold([{ delta: 'Generation cancelled.' }]), 1).outcome).toBe('cancelled');
    expect(finishRun(fold([{ delta: 'Fine.' }]), 1).outcome).toBe('success');
  });

  it('turns a command that failed into a failed run with its text', () => {
    const ended = finishRun(fold([step('preparing', 'Preparing context')]), 50, 'UNIQUE constraint failed');
    expect(ended).toMatchObject({ outcome: 'failed', error: 'UNIQUE constraint failed' });
    expect(ended.steps[0].state).toBe('error');
    expect(applyDelta(ended, delta({ delta: 'late' }), 60)).toBe(ended);
  });

  it('reads only payloads that carry a request id, with every field typed', () => {
    expect(readDelta({ requestId: 'r1', sessionId: 's', delta: 'x', done: true, speakable: 'yes' })).toMatchObject({ delta: 'x', done: true, speakable: null, error: null });
    expect(readDelta({ delta: 'x' })).toBeNull();
    expect(readDelta({ requestId: '' })).toBeNull();
    expect(readDelta('x')).toBeNull();
  });
});
