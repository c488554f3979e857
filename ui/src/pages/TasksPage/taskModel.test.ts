import { describe, expect, test } from 'vitest';
import {
  applyRunEvent,
  draftOf,
  draftReady,
  fromLocalInput,
  newDraft,
  readRunEvent,
  readTasks,
  runAtParts,
  taskInput,
  toLocalInput,
  triggerConfig,
  triggerOf,
  triggerProblem,
  type TriggerDraft,
} from './taskModel';

const LISTED = {
  id: 'task_1',
  name: 'Brief',
  description: '',
  taskType: 'scheduled',
  enabled: true,
  agentId: null,
  agentName: null,
  triggerType: 'weekly',
  triggerConfigJson: '{"time":"10:30","weekday":3}',
  timezone: 'Asia/Shanghai',
  prompt: 'Summarise',
  contextConfigJson: '{}',
  outputConfigJson: '{"keep":1,"mode":"chat","targetSessionId":"session_9"}',
  notificationConfigJson: '{"x":true}',
  permissionConfigJson: '{}',
  retryConfigJson: '{}',
  nextRunAt: 500,
  lastRunAt: null,
  lastRunStatus: null,
  createdAt: 1,
  updatedAt: 2,
};

function trigger(change: Partial<TriggerDraft>): TriggerDraft {
  return { ...triggerOf('daily', '{}'), ...change };
}

describe('triggers', () => {
  test('each stored configuration comes back as the editor wrote it', () => {
    const runAt = fromLocalInput('2030-05-06T07:08')!;
    const cases: Array<[string, Record<string, unknown>]> = [
      ['daily', { time: '07:15' }],
      ['weekly', { weekday: 5, time: '18:00' }],
      ['monthly', { day: 31, time: '09:00' }],
      ['once_at', { runAt }],
      ['interval', { every: 2, unit: 'hours' }],
      ['interval', { every: 45, unit: 'minutes' }],
      ['manual', {}],
    ];
    for (const [type, config] of cases) {
      expect(triggerConfig(triggerOf(type, JSON.stringify(config)))).toEqual(config);
    }
  });

  test('stored values the program reads differently are shown as it reads them', () => {
    expect(triggerOf('weekly', '{"weekday":9}').weekday).toBe(7);
    expect(triggerOf('monthly', '{"day":0}').day).toBe(1);
    expect(triggerOf('interval', '{"intervalMinutes":30}')).toMatchObject({ every: 30, unit: 'minutes' });
    expect(triggerOf('bogus', 'not json').type).toBe('manual');
  });

  test('a trigger is ready only with a time, a moment or an interval the program accepts', () => {
    expect(triggerProblem(trigger({ time: '9:05' }))).toBeNull();
    expect(triggerProblem(trigger({ time: '24:00' }))).toBe('tasks.timeInvalid');
    expect(triggerProblem(trigger({ time: '0900' }))).toBe('tasks.timeInvalid');
    expect(triggerProblem(trigger({ type: 'once_at', runAt: '' }))).toBe('tasks.runAtMissing');
    expect(triggerProblem(trigger({ type: 'interval', every: 0 }))).toBe('tasks.everyInvalid');
    expect(triggerProblem(trigger({ type: 'interval', every: 1.5 }))).toBe('tasks.everyInvalid');
    // The scheduler would run a shorter interval every 5 minutes anyway; the editor says so instead.
    expect(triggerProblem(trigger({ type: 'interval', every: 4, unit: 'minutes' }))).toBe('tasks.everyTooShort');
    expect(triggerProblem(trigger({ type: 'interval', every: 5, unit: 'minutes' }))).toBeNull();
    expect(triggerProblem(trigger({ type: 'interval', every: 1, unit: 'hours' }))).toBeNull();
    expect(triggerProblem(trigger({ type: 'interval', every: 525601, unit: 'minutes' }))).toBe('tasks.everyTooLong');
    expect(triggerProblem(trigger({ type: 'interval', every: 8761, unit: 'hours' }))).toBe('tasks.everyTooLong');
    expect(triggerProblem(trigger({ type: 'manual', time: 'x' }))).toBeNull();
  });

  test('a moment is a day and a time the editor shows apart, the time written as the daily one is', () => {
    expect(toLocalInput(fromLocalInput('2031-12-31T23:59')!)).toBe('2031-12-31T23:59');
    expect(toLocalInput(fromLocalInput('2031-12-31T 9:5 ')!)).toBe('2031-12-31T09:05');
    for (const incomplete of ['2031-12-31', '2031-12-31T', 'T09:00', '2031-02-30T09:00', '2031-12-31T24:00']) {
      expect(fromLocalInput(incomplete), incomplete).toBeNull();
    }
    expect(runAtParts('2031-12-31T9:0')).toEqual({ day: '2031-12-31', time: '9:0' });
    expect(runAtParts('')).toEqual({ day: '', time: '' });
  });
});

describe('the task sent back', () => {
  test('an edit keeps the output keys the page does not show and the stored-only texts', () => {
    const [task] = readTasks([LISTED, { name: 'no id' }]);
    const draft = { ...draftOf(task), noticeOnly: true, targetSessionId: '' };
    const input = taskInput(draft);
    expect(JSON.parse(input.outputConfigJson as string)).toEqual({ keep: 1, mode: 'notice_only' });
    expect(input.notificationConfigJson).toBe('{"x":true}');
    expect(input.triggerConfigJson).toBe('{"weekday":3,"time":"10:30"}');
    expect(input.agentId).toBeNull();
    expect(input.timezone).toBe('Asia/Shanghai');
  });

  test('a draft needs a name and a prompt unless it is a reminder or a notice', () => {
    const base = { ...newDraft(), name: 'N', prompt: '' };
    expect(draftReady(base)).toBe(false);
    expect(draftReady({ ...base, taskType: 'reminder' })).toBe(true);
    expect(draftReady({ ...base, noticeOnly: true })).toBe(true);
    expect(draftReady({ ...base, prompt: 'p', name: '  ' })).toBe(false);
  });
});

describe('live run events', () => {
  test('a finished run updates its task and moves it to the top', () => {
    const tasks = readTasks([{ ...LISTED, id: 'task_0', name: 'Other' }, LISTED]);
    const event = readRunEvent({
      taskId: 'task_1',
      run: { id: 'task_run_1', taskId: 'task_1', status: 'failed', startedAt: 900, finishedAt: 1000 },
      lastRunAt: 1000,
      nextRunAt: null,
    })!;
    const updated = applyRunEvent(tasks, event);
    expect(updated.map((task) => task.id)).toEqual(['task_1', 'task_0']);
    expect(updated[0]).toMatchObject({ lastRunAt: 1000, nextRunAt: null, lastRunStatus: 'failed', updatedAt: 1000 });
    expect(applyRunEvent(tasks, { ...event, taskId: 'task_gone' })).toBe(tasks);
    expect(readRunEvent({ taskId: 'task_1' })).toBeNull();
  });
});
