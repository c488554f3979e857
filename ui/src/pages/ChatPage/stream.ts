// One reply while it streams in: the "chat_delta" events of one request folded
// into the text so far, the latest progress line, and how it ended.

export interface ChatDelta {
  requestId: string;
  sessionId?: string;
  delta?: string | null;
  done?: boolean;
  error?: string | null;
  status?: string | null;
  skillName?: string | null;
  phase?: string | null;
  detail?: string | null;
}

export interface StreamState {
  requestId: string;
  text: string;
  /** The latest progress step ("calling a tool …"), cleared once text arrives. */
  status: string;
  done: boolean;
  error: string | null;
}

export function startStream(requestId: string): StreamState {
  return { requestId, text: '', status: '', done: false, error: null };
}

function nonEmpty(value: unknown): string {
  return typeof value === 'string' && value.trim() !== '' ? value : '';
}

/** Reads an event payload as a delta, or null when it is not one. */
export function readDelta(payload: unknown): ChatDelta | null {
  if (!payload || typeof payload !== 'object') return null;
  const record = payload as Record<string, unknown>;
  return typeof record.requestId === 'string' ? (record as unknown as ChatDelta) : null;
}

/**
 * Folds one delta into the state. Deltas of other requests, and anything after
 * the stream ended, leave it unchanged.
 */
export function applyDelta(state: StreamState, delta: ChatDelta): StreamState {
  if (delta.requestId !== state.requestId || state.done) return state;
  const piece = typeof delta.delta === 'string' ? delta.delta : '';
  const progress = [nonEmpty(delta.status), nonEmpty(delta.skillName), nonEmpty(delta.detail)].filter(Boolean).join(' · ');
  return {
    requestId: state.requestId,
    text: state.text + piece,
    status: progress || (piece ? '' : state.status),
    done: delta.done === true,
    error: nonEmpty(delta.error) || state.error,
  };
}

/** A request id of the page's own, chosen before it listens for the reply. */
export function newRequestId(random: () => string = () => crypto.randomUUID()): string {
  return `request_${random()}`;
}

/** What the composer may send: trimmed text, or files alone. */
export function canSend(text: string, draftCount: number, busy: boolean): boolean {
  return !busy && (text.trim() !== '' || draftCount > 0);
}

/** Enter sends; Shift+Enter (or Enter while an input method composes) breaks the line. */
export function isSendKey(event: { key: string; shiftKey: boolean; isComposing?: boolean }): boolean {
  return event.key === 'Enter' && !event.shiftKey && event.isComposing !== true;
}
