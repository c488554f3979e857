import { describe, expect, it } from 'vitest';
import { startRun } from '../../lib/runs/runFold';
import type { ActiveRun } from '../../lib/runs/runStore';
import { ERROR_POSE_MS, programActivity } from './avatarState';

function run(fields: Partial<ActiveRun> = {}): ActiveRun {
  return { ...startRun('r', 's', 0), origin: 'page', kind: 'send', userText: 'hi', attachments: [], adopted: false, seenSeq: 0, source: null, catchingUp: false, endedSerial: 0, ...fields };
}

const toolStep = { phase: 'tool_calling', label: 'Calling', detail: null, skillName: 'calc', state: 'running' as const, startedAt: 0, finishedAt: null };

describe('the mascot following the program', () => {
  it.each([
    ['nothing going on', [], false, null, 'idle'],
    ['a reply being prepared', [run()], false, null, 'think'],
    ['a tool at work', [run({ steps: [toolStep] })], false, null, 'tool'],
    ['a reply streaming in', [run({ text: 'Hel' })], false, null, 'speak'],
    ['a reply read aloud', [], true, null, 'speak'],
    ['a failure arriving', [run({ text: 'Model call failed', error: '500' })], false, null, 'error'],
    ['a reply failed a moment ago', [], false, 1000, 'error'],
    ['a failure long past', [], false, -ERROR_POSE_MS, 'idle'],
    ['a finished stream waiting to be stored', [run({ text: 'Done', streamDone: true })], false, null, 'idle'],
  ])('%s', (_what, runs, reading, failedAt, expected) => {
    expect(programActivity(runs as ActiveRun[], reading as boolean, failedAt as number | null, 2000)).toBe(expected);
  });
});
