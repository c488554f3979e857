// The composer's conversation with the engine: one request at a time, sent
// as a new message (with the drafts when there are any) or as a
// regeneration of the last reply. While it runs, the "chat_delta" events of
// its own request id fold into the live reply; the stop button cancels that
// id. The answer is the session's whole message list.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import type { CommandName } from '../../commands';
import { asRecords, type JsonRecord } from '../../lib/records';
import { applyDelta, newRequestId, readDelta, startStream, type StreamState } from './stream';

export interface LiveReply {
  requestId: string;
  /** The text just sent; null for a regeneration. */
  userText: string | null;
  stream: StreamState;
  /** Stop was pressed; the engine is finishing what it has. */
  stopping: boolean;
}

export interface ChatSend {
  live: LiveReply | null;
  /** Sends a message; resolves with the session's messages, rejects with the error text. */
  send: (text: string, attachmentIds: string[]) => Promise<JsonRecord[]>;
  regenerate: () => Promise<JsonRecord[]>;
  stop: () => void;
}

/**
 * `onAnswer` receives the message list before the live reply is taken away,
 * so the stored reply replaces it without a gap.
 */
export function useChatSend(sessionId: string, onAnswer: (messages: JsonRecord[]) => void): ChatSend {
  const [live, setLive] = useState<LiveReply | null>(null);
  const answer = useRef(onAnswer);
  answer.current = onAnswer;
  const current = useRef<LiveReply | null>(null);
  current.current = live;
  // Events of a request that outlived its conversation view are not shown.
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const run = useCallback(
    async (name: CommandName, args: Record<string, unknown>, userText: string | null): Promise<JsonRecord[]> => {
      const requestId = newRequestId();
      let stream = startStream(requestId);
      setLive({ requestId, userText, stream, stopping: false });
      const unlisten = listen('chat_delta', (payload) => {
        const delta = readDelta(payload);
        if (!delta || delta.requestId !== requestId || !mounted.current) return;
        stream = applyDelta(stream, delta);
        setLive((shown) => (shown && shown.requestId === requestId ? { ...shown, stream } : shown));
      });
      try {
        const messages = asRecords(await invoke<unknown>(name, { ...args, requestId }));
        if (mounted.current) answer.current(messages);
        return messages;
      } finally {
        unlisten();
        if (mounted.current) setLive((shown) => (shown && shown.requestId === requestId ? null : shown));
      }
    },
    [],
  );

  const send = useCallback(
    (text: string, attachmentIds: string[]) =>
      attachmentIds.length > 0
        ? run('send_message_with_attachments', { sessionId, content: text, attachmentIds }, text)
        : run('send_message', { sessionId, content: text }, text),
    [sessionId, run],
  );

  const regenerate = useCallback(() => run('regenerate_message', { sessionId }, null), [sessionId, run]);

  const stop = useCallback(() => {
    const shown = current.current;
    if (!shown || shown.stopping) return;
    setLive({ ...shown, stopping: true });
    // The run ends by itself and stores what it had; a failed cancel changes nothing.
    invoke('cancel_generation', { requestId: shown.requestId }).catch(() => undefined);
  }, []);

  return { live, send, regenerate, stop };
}
