// Scheduled tasks as the Tasks page reads and edits them: the program's
// answers read defensively, the editor's draft with its trigger, the input
// sent back, and the live update that a finished run brings.

import { parseDay } from '../../lib/calendarDays';
import { asRecords, bool, num, text, type JsonRecord } from '../../lib/records';

export const TASK_TYPES = ['scheduled', 'once', 'reminder', 'monitor', 'channel', 'maintenance'] as const;
export const TRIGGER_TYPES = ['manual', 'once_at', 'daily', 'weekly', 'monthly', 'interval'] as const;
export type TriggerType = (typeof TRIGGER_TYPES)[number];

export interface TaskView {
  id: string;
  name: string;
  description: string;
  taskType: string;
  enabled: boolean;
  agentId: string | null;
  agentName: string | null;
  triggerType: string;
  triggerConfigJson: string;
  timezone: string;
  prompt: string;
  contextConfigJson: string;
  outputConfigJson: string;
  notificationConfigJson: string;
  permissionConfigJson: string;
  retryConfigJson: string;
  nextRunAt: number | null;
  lastRunAt: number | null;
  lastRunStatus: string | null;
  updatedAt: number;
}

export interface TaskRunView {
  id: string;
  taskId: string;
  sessionId: string | null;
  status: string;
  startedAt: number;
  finishedAt: number | null;
  outputText: string;
  errorMessage: string;
  durationMs: number;
}

export interface TaskRunEventView {
  taskId: string;
  run: TaskRunView;
  lastRunAt: number | null;
  nextRunAt: number | null;
}

function raw(record: JsonRecord, key: string): string {
  const value = record[key];
  return typeof value === 'string' ? value : '';
}

function optionalText(record: JsonRecord, key: string): string | null {
  const value = record[key];
  return typeof value === 'string' ? value : null;
}

export function readTask(record: JsonRecord): TaskView {
  return {
    id: raw(record, 'id'),
    name: raw(record, 'name'),
    description: raw(record, 'description'),
    taskType: raw(record, 'taskType'),
    enabled: bool(record, 'enabled') ?? false,
    agentId: optionalText(record, 'agentId'),
    agentName: optionalText(record, 'agentName'),
    triggerType: raw(record, 'triggerType'),
    triggerConfigJson: raw(record, 'triggerConfigJson') || '{}',
    timezone: raw(record, 'timezone'),
    prompt: raw(record, 'prompt'),
    contextConfigJson: raw(record, 'contextConfigJson') || '{}',
    outputConfigJson: raw(record, 'outputConfigJson') || '{}',
    notificationConfigJson: raw(record, 'notificationConfigJson') || '{}',
    permissionConfigJson: raw(record, 'permissionConfigJson') || '{}',
    retryConfigJson: raw(record, 'retryConfigJson') || '{}',
    nextRunAt: num(record, 'nextRunAt'),
    lastRunAt: num(record, 'lastRunAt'),
    lastRunStatus: optionalText(record, 'lastRunStatus'),
    updatedAt: num(record, 'updatedAt') ?? 0,
  };
}

export function readTasks(value: unknown): TaskView[] {
  return asRecords(value).map(readTask).filter((task) => task.id !== '');
}

export function readRun(record: JsonRecord): TaskRunView {
  return {
    id: raw(record, 'id'),
    taskId: raw(record, 'taskId'),
    sessionId: optionalText(record, 'sessionId'),
    status: raw(record, 'status'),
    startedAt: num(record, 'startedAt') ?? 0,
    finishedAt: num(record, 'finishedAt'),
    outputText: raw(record, 'outputText'),
    errorMessage: raw(record, 'errorMessage'),
    durationMs: num(record, 'durationMs') ?? 0,
  };
}

export function readRuns(value: unknown): TaskRunView[] {
  return asRecords(value).map(readRun).filter((run) => run.id !== '');
}

/** The payload of "task_run_event", or null when it is not one. */
export function readRunEvent(value: unknown): TaskRunEventView | null {
  if (!value || typeof value !== 'object') return null;
  const record = value as JsonRecord;
  const run = record.run;
  const taskId = text(record, 'taskId');
  if (!taskId || !run || typeof run !== 'object') return null;
  return { taskId, run: readRun(run as JsonRecord), lastRunAt: num(record, 'lastRunAt'), nextRunAt: num(record, 'nextRunAt') };
}

/**
 * The list after a finished run: the task takes the run's times and status
 * and moves to the top, where the program's own ordering (latest change
 * first) puts it. A task the list does not hold leaves the list as it is.
 */
export function applyRunEvent(tasks: TaskView[], event: TaskRunEventView): TaskView[] {
  const index = tasks.findIndex((task) => task.id === event.taskId);
  if (index < 0) return tasks;
  const updated: TaskView = {
    ...tasks[index],
    lastRunAt: event.lastRunAt,
    nextRunAt: event.nextRunAt,
    lastRunStatus: event.run.status || tasks[index].lastRunStatus,
    updatedAt: event.lastRunAt ?? tasks[index].updatedAt,
  };
  return [updated, ...tasks.slice(0, index), ...tasks.slice(index + 1)];
}

// ---- trigger -------------------------------------------------------------

export interface TriggerDraft {
  type: TriggerType;
  /** "HH:MM" for daily, weekly and monthly. */
  time: string;
  /** 1 = Monday .. 7 = Sunday. */
  weekday: number;
  /** 1..31; a day past the month's end means its last day. */
  day: number;
  /** A local date and time ("YYYY-MM-DDTHH:MM") for once_at. */
  runAt: string;
  every: number;
  unit: 'minutes' | 'hours';
}

export function defaultTrigger(): TriggerDraft {
  return { type: 'daily', time: '09:00', weekday: 1, day: 1, runAt: '', every: 60, unit: 'minutes' };
}

function pad(value: number): string {
  return String(value).padStart(2, '0');
}

/** A time in ms as the value of a datetime-local field, in local time. */
export function toLocalInput(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/**
 * A local "YYYY-MM-DDTHH:MM" as ms, or null when it names no moment. The time
 * may be written as the daily time is ("9:05", blanks around it).
 */
export function fromLocalInput(value: string): number | null {
  const [dayPart = '', timePart = ''] = value.split('T');
  const day = parseDay(dayPart);
  const time = /^\s*([01]?\d|2[0-3]):\s*([0-5]?\d)\s*$/.exec(timePart);
  if (!day || !time) return null;
  return new Date(day.year, day.month - 1, day.day, Number(time[1]), Number(time[2])).getTime();
}

/** The day and the time of a "YYYY-MM-DDTHH:MM" value, as the editor shows them apart. */
export function runAtParts(value: string): { day: string; time: string } {
  const at = value.indexOf('T');
  return at < 0 ? { day: value, time: '' } : { day: value.slice(0, at), time: value.slice(at + 1) };
}

function integer(config: JsonRecord, key: string): number | null {
  const value = config[key];
  return typeof value === 'number' && Number.isInteger(value) ? value : null;
}

function parseObject(textValue: string): JsonRecord {
  try {
    const value: unknown = JSON.parse(textValue);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as JsonRecord) : {};
  } catch {
    return {};
  }
}

/** The editor's trigger for a stored type and configuration. */
export function triggerOf(type: string, configJson: string): TriggerDraft {
  const draft = defaultTrigger();
  draft.type = (TRIGGER_TYPES as readonly string[]).includes(type) ? (type as TriggerType) : 'manual';
  const config = parseObject(configJson);
  if (typeof config.time === 'string') draft.time = config.time;
  draft.weekday = Math.min(7, Math.max(1, integer(config, 'weekday') ?? 1));
  draft.day = Math.min(31, Math.max(1, integer(config, 'day') ?? 1));
  const runAt = integer(config, 'runAt');
  if (runAt !== null) draft.runAt = toLocalInput(runAt);
  const every = integer(config, 'every');
  if (every !== null) {
    draft.every = every;
    draft.unit = config.unit === 'hours' ? 'hours' : 'minutes';
  } else {
    draft.every = integer(config, 'intervalMinutes') ?? 60;
  }
  return draft;
}

/** The configuration object that the trigger's type reads. */
export function triggerConfig(draft: TriggerDraft): JsonRecord {
  switch (draft.type) {
    case 'daily':
      return { time: draft.time };
    case 'weekly':
      return { weekday: draft.weekday, time: draft.time };
    case 'monthly':
      return { day: draft.day, time: draft.time };
    case 'once_at': {
      const runAt = fromLocalInput(draft.runAt);
      return runAt === null ? {} : { runAt };
    }
    case 'interval':
      return { every: Math.trunc(draft.every), unit: draft.unit };
    default:
      return {};
  }
}

/** The interval lengths the scheduler keeps: shorter or longer ones it would silently move to these bounds. */
export const INTERVAL_BOUNDS = { minutes: { min: 5, max: 525600 }, hours: { min: 1, max: 8760 } } as const;

export type TriggerProblem = 'tasks.timeInvalid' | 'tasks.runAtMissing' | 'tasks.everyInvalid' | 'tasks.everyTooShort' | 'tasks.everyTooLong';

/** Why the trigger cannot be saved yet, as a message key; null when it can. */
export function triggerProblem(draft: TriggerDraft): TriggerProblem | null {
  if (['daily', 'weekly', 'monthly'].includes(draft.type) && !/^\s*([01]?\d|2[0-3]):\s*[0-5]?\d\s*$/.test(draft.time)) {
    return 'tasks.timeInvalid';
  }
  if (draft.type === 'once_at' && fromLocalInput(draft.runAt) === null) return 'tasks.runAtMissing';
  if (draft.type === 'interval') {
    if (!(Number.isInteger(draft.every) && draft.every > 0)) return 'tasks.everyInvalid';
    const bounds = INTERVAL_BOUNDS[draft.unit];
    if (draft.every < bounds.min) return 'tasks.everyTooShort';
    if (draft.every > bounds.max) return 'tasks.everyTooLong';
  }
  return null;
}

// ---- editor draft ----------------------------------------------------------

export interface TaskDraft {
  name: string;
  description: string;
  taskType: string;
  enabled: boolean;
  agentId: string;
  trigger: TriggerDraft;
  prompt: string;
  noticeOnly: boolean;
  targetSessionId: string;
  /** Kept as they came, so that an edit never drops keys this page does not show. */
  timezone: string;
  outputConfig: JsonRecord;
  contextConfigJson: string;
  notificationConfigJson: string;
  permissionConfigJson: string;
  retryConfigJson: string;
}

export function newDraft(): TaskDraft {
  return {
    name: '',
    description: '',
    taskType: 'scheduled',
    enabled: true,
    agentId: '',
    trigger: defaultTrigger(),
    prompt: '',
    noticeOnly: false,
    targetSessionId: '',
    timezone: Intl.DateTimeFormat().resolvedOptions().timeZone || '',
    outputConfig: {},
    contextConfigJson: '{}',
    notificationConfigJson: '{}',
    permissionConfigJson: '{}',
    retryConfigJson: '{}',
  };
}

export function draftOf(task: TaskView): TaskDraft {
  const output = parseObject(task.outputConfigJson);
  return {
    name: task.name,
    description: task.description,
    taskType: task.taskType,
    enabled: task.enabled,
    agentId: task.agentId ?? '',
    trigger: triggerOf(task.triggerType, task.triggerConfigJson),
    prompt: task.prompt,
    noticeOnly: output.mode === 'notice_only',
    targetSessionId: typeof output.targetSessionId === 'string' ? output.targetSessionId : '',
    timezone: task.timezone,
    outputConfig: output,
    contextConfigJson: task.contextConfigJson,
    notificationConfigJson: task.notificationConfigJson,
    permissionConfigJson: task.permissionConfigJson,
    retryConfigJson: task.retryConfigJson,
  };
}

/** Whether the draft can be sent: a name, a prompt (a reminder or a notice may go without), a usable trigger. */
export function draftReady(draft: TaskDraft): boolean {
  if (draft.name.trim() === '') return false;
  if (draft.prompt.trim() === '' && draft.taskType !== 'reminder' && !draft.noticeOnly) return false;
  return triggerProblem(draft.trigger) === null;
}

/** The `TaskInput` object of "create_task" and "update_task". */
export function taskInput(draft: TaskDraft): Record<string, unknown> {
  const output: JsonRecord = { ...draft.outputConfig };
  delete output.mode;
  delete output.targetSessionId;
  if (draft.noticeOnly) output.mode = 'notice_only';
  if (draft.targetSessionId.trim() !== '') output.targetSessionId = draft.targetSessionId.trim();
  return {
    name: draft.name,
    description: draft.description,
    taskType: draft.taskType,
    enabled: draft.enabled,
    agentId: draft.agentId.trim() === '' ? null : draft.agentId,
    triggerType: draft.trigger.type,
    triggerConfigJson: JSON.stringify(triggerConfig(draft.trigger)),
    timezone: draft.timezone,
    prompt: draft.prompt,
    contextConfigJson: draft.contextConfigJson,
    outputConfigJson: JSON.stringify(output),
    notificationConfigJson: draft.notificationConfigJson,
    permissionConfigJson: draft.permissionConfigJson,
    retryConfigJson: draft.retryConfigJson,
  };
}
