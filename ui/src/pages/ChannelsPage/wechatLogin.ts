// Signing a personal WeChat account in by QR code. The program asks the
// WeChat service for a code (start_wechat_personal_login) and then, each time
// it is asked, for the scan status (get_wechat_personal_login_status, which
// waits on the service up to 40 s). The page shows the code and keeps asking
// while the code is shown: waiting, then scanned, until the login is
// confirmed (the program has then saved the token and restarted the worker)
// or the code expires. A code the service never settles is given up after
// LOGIN_GIVE_UP_MS, like an expired one.

import type { CommandName } from '../../commands';
import { num, text, type JsonRecord } from '../../lib/records';

export type ScanStatus = 'waiting' | 'scanned' | 'confirmed' | 'expired';

export type LoginPhase =
  | { phase: 'idle' }
  | { phase: 'starting' }
  | { phase: 'showing'; qr: string; message: string; startedAt: number; status: 'waiting' | 'scanned'; statusMessage: string }
  | { phase: 'confirmed'; accountName: string; message: string }
  | { phase: 'expired'; message: string }
  | { phase: 'failed'; error: string };

/** How long the page keeps asking about one code before it treats it as expired. */
export const LOGIN_GIVE_UP_MS = 8 * 60 * 1000;
/** The pause between two status questions the program answered at once. */
export const STATUS_PAUSE_MS = 1000;

function record(value: unknown): JsonRecord {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as JsonRecord) : {};
}

export interface LoginStart {
  qr: string;
  message: string;
  startedAt: number;
}

/** The answer of start_wechat_personal_login; null when it carries no code to show. */
export function readLoginStart(value: unknown): LoginStart | null {
  const answer = record(value);
  const qr = typeof answer.qrcode === 'string' ? answer.qrcode : '';
  if (qr.trim() === '') return null;
  return { qr, message: text(answer, 'message'), startedAt: num(answer, 'startedAt') ?? 0 };
}

export interface LoginStatus {
  status: ScanStatus;
  message: string;
  accountName: string;
}

/** The answer of get_wechat_personal_login_status; an unknown status counts as still waiting. */
export function readLoginStatus(value: unknown): LoginStatus {
  const answer = record(value);
  const raw = answer.status;
  const status: ScanStatus = raw === 'scanned' || raw === 'confirmed' || raw === 'expired' ? raw : 'waiting';
  return { status, message: text(answer, 'message'), accountName: text(answer, 'accountName') };
}

/** The phase after a status answer while a code is shown. */
export function applyStatus(current: Extract<LoginPhase, { phase: 'showing' }>, answer: LoginStatus): LoginPhase {
  switch (answer.status) {
    case 'confirmed':
      return { phase: 'confirmed', accountName: answer.accountName, message: answer.message };
    case 'expired':
      return { phase: 'expired', message: answer.message };
    default:
      return { ...current, status: answer.status, statusMessage: answer.message };
  }
}

type Call = <T>(name: CommandName, args?: Record<string, unknown>) => Promise<T>;

export interface LoginRun {
  call: Call;
  channelId: string;
  /** Receives every phase, in order. */
  onPhase: (phase: LoginPhase) => void;
  /** True once nobody watches any more (the editor closed); the run then ends quietly. */
  stopped: () => boolean;
  now?: () => number;
  pause?: (ms: number) => Promise<void>;
  /** Text of the expired state when the page gives a code up itself. */
  gaveUpText: string;
  errorText: (reason: unknown) => string;
}

const realPause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * One login from a new code to its end: shows the code, asks for the status
 * until it is confirmed or expired, and answers the last phase. A failing
 * command ends the run in "failed" with the program's text.
 */
export async function runLogin(run: LoginRun): Promise<LoginPhase> {
  const now = run.now ?? Date.now;
  const pause = run.pause ?? realPause;
  const publish = (phase: LoginPhase) => {
    if (!run.stopped()) run.onPhase(phase);
    return phase;
  };
  publish({ phase: 'starting' });
  let shown: Extract<LoginPhase, { phase: 'showing' }>;
  try {
    const start = readLoginStart(await run.call<unknown>('start_wechat_personal_login', { channelId: run.channelId }));
    if (!start) return publish({ phase: 'failed', error: run.errorText('the program answered no QR code') });
    shown = { phase: 'showing', ...start, status: 'waiting', statusMessage: '' };
  } catch (reason) {
    return publish({ phase: 'failed', error: run.errorText(reason) });
  }
  publish(shown);
  const begun = now();
  while (!run.stopped()) {
    if (now() - begun >= LOGIN_GIVE_UP_MS) return publish({ phase: 'expired', message: run.gaveUpText });
    const asked = now();
    let next: LoginPhase;
    try {
      next = applyStatus(shown, readLoginStatus(await run.call<unknown>('get_wechat_personal_login_status', { channelId: run.channelId })));
    } catch (reason) {
      return publish({ phase: 'failed', error: run.errorText(reason) });
    }
    if (run.stopped()) break;
    publish(next);
    if (next.phase !== 'showing') return next;
    shown = next;
    // The program waits on the service; only an answer that came at once needs a pause.
    if (now() - asked < STATUS_PAUSE_MS) await pause(STATUS_PAUSE_MS);
  }
  return shown;
}
