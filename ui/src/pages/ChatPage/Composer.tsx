// The composer of the open conversation: the message box (Enter sends,
// Shift+Enter breaks the line), the attached drafts, and the buttons to
// send, stop the reply being written, or have the last reply written again.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { Button, TextArea, toast } from '../../components';
import { t } from '../../i18n';
import type { JsonRecord } from '../../lib/records';
import { AttachButton, AttachmentChips } from './AttachmentChips';
import { failureText } from './SessionDialogs';
import { canSend, isSendKey } from './stream';
import type { ChatSend } from './useChatSend';
import { useDraftAttachments } from './useDraftAttachments';

interface ComposerProps {
  sessionId: string;
  chat: ChatSend;
  /** The conversation holds a user message to answer again. */
  canRegenerate: boolean;
  /** After a message was answered, with the session's messages. */
  onSent: (messages: JsonRecord[]) => void;
}

export function Composer({ sessionId, chat, canRegenerate, onSent }: ComposerProps): JSX.Element {
  const attachments = useDraftAttachments(sessionId);
  const [text, setText] = useState('');
  const busy = chat.live !== null;
  const ready = canSend(text, attachments.drafts.length, busy);

  const submit = async () => {
    if (!ready) return;
    const typed = text;
    setText('');
    try {
      const messages = await chat.send(typed, attachments.drafts.map((draft) => draft.id));
      attachments.clear();
      onSent(messages);
    } catch (reason) {
      // The text comes back unless the user has started a new one meanwhile.
      setText((now) => (now === '' ? typed : now));
      toast.show(t('chat.sendFailed', { error: failureText(reason) }), 'error');
    }
  };

  const regenerate = () =>
    chat.regenerate().catch((reason: unknown) => toast.show(t('chat.regenerateFailed', { error: failureText(reason) }), 'error'));

  return (
    <div class="chat-composer-wrap">
      <AttachmentChips attachments={attachments} />
      <form
        class="chat-composer"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <AttachButton attachments={attachments} disabled={busy} />
        <TextArea
          class="chat-input"
          rows={2}
          value={text}
          onValue={setText}
          placeholder={t('chat.placeholder')}
          aria-label={t('chat.placeholder')}
          onKeyDown={(event) => {
            if (!isSendKey(event)) return;
            event.preventDefault();
            void submit();
          }}
          data-testid="chat-input"
        />
        {busy ? (
          <Button variant="secondary" icon="stop" disabled={chat.live?.stopping} onClick={chat.stop} data-testid="chat-stop">
            {t('chat.stop')}
          </Button>
        ) : (
          <>
            {canRegenerate ? (
              <Button variant="quiet" icon="refresh" label={t('chat.regenerate')} onClick={() => void regenerate()} data-testid="chat-regenerate" />
            ) : null}
            <Button type="submit" variant="primary" icon="send" disabled={!ready} data-testid="chat-send">
              {t('chat.send')}
            </Button>
          </>
        )}
      </form>
    </div>
  );
}
