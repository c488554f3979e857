// How a stored message reads back: whether a reply failed, was stopped, was
// cut off on its way (the failed "reply incomplete" step the program stores
// beside it) or found no model ready, and the part of a user message the
// user typed.
//
// The program stores every reply as text, a failure as an explanation in the
// language of the moment, so a failed reply is recognised by the fixed texts
// the program writes for it (in either language). Its run steps may still say
// "running" (a failed stream never closes its last step); the page shows them
// the way the run actually ended.

import { asRecords, text, type JsonRecord } from '../../lib/records';
import { isCancelledText, isIncompleteLabel } from '../../lib/runs/runFold';

export type ReplyOutcome =
  | { kind: 'success' }
  | { kind: 'failed'; error: string }
  | { kind: 'cancelled' }
  | { kind: 'incomplete' }
  | { kind: 'noModel' };

/** The texts that open a failed reply, with the word that introduces its error. */
const FAILURE_OPENINGS: Array<{ opening: string; errorWord: string }> = [
  { opening: 'Model call failed, but your message has been saved to the local database.', errorWord: 'Error' },
  { opening: '模型调用失败，但你的消息已经保存到本地数据库。', errorWord: '错误' },
  { opening: 'Failed to read skills', errorWord: '' },
  { opening: '读取技能失败', errorWord: '' },
];

const EMPTY_REPLY_TEXTS = ['The model returned empty content.', '模型返回了空内容。'];

const PLACEHOLDER_OPENINGS = [
  'I saved your message to local SQLite. After you configure Base URL, API Key, and model name',
  '我已经把你的消息保存到本地 SQLite。配置 Base URL、API Key 和模型名后',
];

function failureOf(content: string): string | null {
  for (const { opening, errorWord } of FAILURE_OPENINGS) {
    if (!content.startsWith(opening)) continue;
    const rest = content.slice(opening.length);
    if (errorWord === '') return rest.replace(/^[:：]\s*/, '').trim() || opening;
    const marker = rest.indexOf(`${errorWord}: `);
    return marker >= 0 ? rest.slice(marker + errorWord.length + 2).trim() : rest.trim() || opening;
  }
  const trimmed = content.trim();
  return EMPTY_REPLY_TEXTS.includes(trimmed) ? trimmed : null;
}

/**
 * How a stored assistant message ended. `stopped` says the page remembers
 * stopping it; a step the program closed as cancelled says the same.
 */
export function storedReplyOutcome(message: JsonRecord, stopped = false): ReplyOutcome {
  const content = text(message, 'content');
  if (PLACEHOLDER_OPENINGS.some((opening) => content.startsWith(opening))) return { kind: 'noModel' };
  const error = failureOf(content);
  if (error !== null) return { kind: 'failed', error };
  const steps = asRecords(message.runSteps);
  const cancelledStep = steps.some((step) => step.status === 'cancelled');
  if (stopped || cancelledStep || isCancelledText(content)) return { kind: 'cancelled' };
  if (steps.some((step) => step.status === 'error' && isIncompleteLabel(text(step, 'label')))) return { kind: 'incomplete' };
  return { kind: 'success' };
}

/** The state a stored step shows: a step left "running" takes the way its run ended. */
export function finishedStepStatus(status: string, outcome: ReplyOutcome): string {
  if (status !== 'running') return status;
  if (outcome.kind === 'failed' || outcome.kind === 'noModel') return 'error';
  if (outcome.kind === 'cancelled') return 'cancelled';
  return 'done';
}

/** Labels that open an attachment's block in a stored user message (both languages). */
const ATTACHMENT_LABELS = ['User uploaded a file', '用户上传了文件'];

/**
 * The text the user typed, without the blocks the program appends for the
 * files sent with it (their name, size and text go to the model, not the bubble).
 */
export function typedText(message: JsonRecord): string {
  const content = text(message, 'content');
  const files = asRecords(message.attachments);
  if (files.length === 0) return content;
  const first = text(files[0], 'fileName').trim();
  let cut = -1;
  for (const label of ATTACHMENT_LABELS) {
    const block = `${label}: ${first}\n`;
    if (content.startsWith(block)) return '';
    const at = content.indexOf(`\n\n${block}`);
    if (at >= 0 && (cut < 0 || at < cut)) cut = at;
  }
  return cut >= 0 ? content.slice(0, cut).trim() : content;
}

/**
 * True when the history already shows the message a run sent (the program
 * stores it before the reply is written, so a history read during the run
 * holds it): the live view then shows only the reply.
 */
export function sentMessageStored(messages: JsonRecord[], userText: string | null): boolean {
  if (userText === null) return true;
  const last = messages.at(-1);
  return !!last && last.role === 'user' && typedText(last).trim() === userText.trim();
}
