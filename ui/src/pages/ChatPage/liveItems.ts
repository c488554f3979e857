// The exchange in progress as the newest items of the conversation's list:
// the message just sent and the reply being written. When the stored copies
// arrive they take over these items' keys, so the list keeps the elements it
// drew (the reply's rendered Markdown among them) and their measured heights,
// instead of dropping one element and drawing and measuring another.

import { text, type JsonRecord } from '../../lib/records';

/** The list keys of a run's items. */
export interface LiveKeys {
  /** The message just sent; null when it is not drawn (a regeneration, an outside reply, or already stored). */
  sent: string | null;
  reply: string;
}

export function liveKeys(requestId: string, sentDrawn: boolean): LiveKeys {
  return { sent: sentDrawn ? `live-sent-${requestId}` : null, reply: `live-reply-${requestId}` };
}

/**
 * Which stored messages take over the items of a run that has left the list:
 * among the messages after `lastBefore` (the newest stored message drawn with
 * the run; "" when there was none), the newest reply takes the reply's key and
 * the newest user message before it the sent message's key. A run that left
 * nothing stored hands over nothing, and so does a list that no longer holds
 * `lastBefore` (it was read again and is another picture of the conversation).
 */
export function handOver(messages: JsonRecord[], lastBefore: string, keys: LiveKeys): Array<[id: string, key: string]> {
  let from = 0;
  if (lastBefore !== '') {
    let at = messages.length - 1;
    while (at >= 0 && text(messages[at], 'id') !== lastBefore) at--;
    if (at < 0) return [];
    from = at + 1;
  }
  const taken: Array<[string, string]> = [];
  let end = messages.length;
  for (let i = messages.length - 1; i >= from; i--) {
    if (messages[i].role !== 'assistant') continue;
    const id = text(messages[i], 'id');
    if (id) taken.push([id, keys.reply]);
    end = i;
    break;
  }
  if (keys.sent !== null) {
    for (let i = end - 1; i >= from; i--) {
      if (messages[i].role !== 'user') continue;
      const id = text(messages[i], 'id');
      if (id) taken.push([id, keys.sent]);
      break;
    }
  }
  return taken;
}
