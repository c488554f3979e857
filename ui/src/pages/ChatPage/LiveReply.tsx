// The exchange in progress under the stored history: the message just sent
// and the reply as it streams in, with the engine's latest progress line
// until text arrives.

import type { JSX } from 'preact';
import { t } from '../../i18n';
import type { LiveReply as LiveReplyState } from './useChatSend';

export function LiveReply({ live }: { live: LiveReplyState }): JSX.Element {
  const { stream } = live;
  const waiting = stream.text === '';
  return (
    <ol class="chat-messages chat-live" aria-live="polite" data-testid="chat-live">
      {live.userText !== null ? (
        <li class="chat-message chat-message-user">
          <div class="chat-bubble selectable">{live.userText}</div>
        </li>
      ) : null}
      <li class="chat-message chat-message-assistant" aria-busy="true">
        <div class={stream.error ? 'chat-bubble chat-bubble-error selectable' : 'chat-bubble selectable'} data-testid="chat-live-reply">
          {waiting ? <span class="chat-typing" aria-label={t('chat.thinking')} /> : stream.text}
        </div>
        {stream.status && !stream.done ? (
          <div class="chat-meta" role="status" data-testid="chat-live-status">
            {stream.status}
          </div>
        ) : null}
        {stream.error ? <div class="chat-error">{stream.error}</div> : null}
      </li>
    </ol>
  );
}
