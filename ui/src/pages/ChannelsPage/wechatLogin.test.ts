import { describe, expect, it } from 'vitest';
import type { CommandName } from '../../commands';
import { LOGIN_GIVE_UP_MS, readLoginStatus, runLogin, STATUS_PAUSE_MS, type LoginPhase } from './wechatLogin';

type Answer = unknown | ((clock: { now: number }) => unknown);

/**
 * A program that answers the start once and the status questions from a
 * script; each status question takes `statusMs` of the fake clock, as the
 * program's own wait on the service does.
 */
function program(start: Answer, statuses: Answer[], statusMs = 0) {
  const clock = { now: 1000 };
  const calls: Array<{ name: string; args?: Record<string, unknown> }> = [];
  const answer = (value: Answer) => (typeof value === 'function' ? (value as (c: typeof clock) => unknown)(clock) : value);
  const call = async <T,>(name: CommandName, args?: Record<string, unknown>): Promise<T> => {
    calls.push({ name, args });
    if (name === 'start_wechat_personal_login') {
      const value = answer(start);
      if (value instanceof Error) throw value.message;
      return value as T;
    }
    clock.now += statusMs;
    const value = answer(statuses.length > 1 ? statuses.shift() : statuses[0]);
    if (value instanceof Error) throw value.message;
    return value as T;
  };
  const pauses: number[] = [];
  return { clock, calls, call, pauses, pause: async (ms: number) => void (pauses.push(ms), (clock.now += ms)) };
}

function run(fake: ReturnType<typeof program>, stopped = () => false) {
  const phases: LoginPhase[] = [];
  const done = runLogin({
    call: fake.call,
    channelId: 'channel_w',
    onPhase: (phase) => phases.push(phase),
    stopped,
    now: () => fake.clock.now,
    pause: fake.pause,
    gaveUpText: 'gave up',
    errorText: (reason) => String(reason),
  });
  return { phases, done };
}

const START = { qrcode: 'https://login.example/qr/1', message: 'Scan the QR code', startedAt: 5 };
const waiting = { status: 'waiting', message: 'Waiting', accountName: null };
const scanned = { status: 'scanned', message: 'Scanned', accountName: null };
const confirmed = { status: 'confirmed', message: 'Saved', accountName: 'bot@im.wechat' };

describe('QR login run', () => {
  it('shows the code, follows waiting and scanned, and ends confirmed with the account', async () => {
    const fake = program(START, [waiting, scanned, confirmed], 0);
    const { phases, done } = run(fake);
    await expect(done).resolves.toEqual({ phase: 'confirmed', accountName: 'bot@im.wechat', message: 'Saved' });
    expect(phases.map((p) => (p.phase === 'showing' ? `showing:${p.status}` : p.phase))).toEqual([
      'starting',
      'showing:waiting',
      'showing:waiting',
      'showing:scanned',
      'confirmed',
    ]);
    expect(phases[1]).toMatchObject({ qr: START.qrcode, message: 'Scan the QR code', startedAt: 5 });
    expect(fake.calls.every((c) => c.args?.channelId === 'channel_w')).toBe(true);
  });

  it('pauses between answers that came at once, never after one the program waited for', async () => {
    const quick = program(START, [waiting, waiting, confirmed], 0);
    await run(quick).done;
    expect(quick.pauses).toEqual([STATUS_PAUSE_MS, STATUS_PAUSE_MS]);
    const slow = program(START, [waiting, waiting, confirmed], 40000);
    await run(slow).done;
    expect(slow.pauses).toEqual([]);
  });

  it('stops asking when the code expires', async () => {
    const fake = program(START, [waiting, { status: 'expired', message: 'The QR code has expired.' }, confirmed]);
    await expect(run(fake).done).resolves.toEqual({ phase: 'expired', message: 'The QR code has expired.' });
    expect(fake.calls.filter((c) => c.name === 'get_wechat_personal_login_status')).toHaveLength(2);
  });

  it('gives a code up that the service never settles', async () => {
    const fake = program(START, [waiting], 40000);
    await expect(run(fake).done).resolves.toEqual({ phase: 'expired', message: 'gave up' });
    expect(fake.calls.length).toBe(1 + Math.ceil(LOGIN_GIVE_UP_MS / 40000));
  });

  it('ends in the program\'s error text when starting or asking fails', async () => {
    await expect(run(program(new Error('Save the WeChat Personal channel configuration first.'), [])).done).resolves.toEqual({
      phase: 'failed',
      error: 'Save the WeChat Personal channel configuration first.',
    });
    await expect(run(program({ message: 'no code' }, [])).done).resolves.toMatchObject({ phase: 'failed' });
    await expect(run(program(START, [scanned, new Error('HTTP 502 Bad Gateway')])).done).resolves.toEqual({
      phase: 'failed',
      error: 'HTTP 502 Bad Gateway',
    });
  });

  it('ends quietly once nobody watches', async () => {
    let watching = true;
    const fake = program(START, [
      () => {
        watching = false;
        return scanned;
      },
      confirmed,
    ]);
    const { phases, done } = run(fake, () => !watching);
    await done;
    expect(phases.map((p) => p.phase)).toEqual(['starting', 'showing']);
    expect(fake.calls.filter((c) => c.name === 'get_wechat_personal_login_status')).toHaveLength(1);
  });

  it('reads an unknown status as still waiting', () => {
    expect(readLoginStatus({ status: 'SCANNED' }).status).toBe('waiting');
    expect(readLoginStatus(null)).toEqual({ status: 'waiting', message: '', accountName: '' });
  });
});
