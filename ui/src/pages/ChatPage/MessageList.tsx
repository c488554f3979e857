// One stored message of a conversation: its channel details and files, a
// reply rendered from its Markdown (a failed one said in words instead) and
// marked when it was stopped or cut off, and under each reply the steps of
// its run, folded until the user opens them.

import type { JSX } from 'preact';
import { Button, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import { copyText } from '../../lib/clipboard';
import { MarkdownContent } from '../../lib/markdown/MarkdownContent';
import { TypedText } from '../../lib/markdown/StoredText';
import { asRecords, formatTime, num, text, type JsonRecord } from '../../lib/records';
import { isStoppedReply } from '../../lib/runs/stoppedReplies';
import { readAloud, readingStore, stopReading } from '../../lib/speech/readAloud';
import { voiceStore } from '../../lib/speech/voiceSettings';
import { useStore } from '../../lib/store';
import { IconButton } from './ChatIcons';
import { FileChips, type FileChip } from './FileChips';
import { liveReplyItem, liveSentItem, type LiveEntry } from './LiveReply';
import { FailureBlock, IncompleteNote, type Retry } from './ReplyNotes';
import { storedReplyOutcome, typedText, type ReplyOutcome } from './replyOutcome';
import { StoredRunSteps, storedStepLines } from './RunSteps';
import type { RunViewMode } from './runView';
import { failureText } from './SessionDialogs';
import { shownReply } from './welcome';

function channelNote(message: JsonRecord): string {
  const sender = message.channelSender as JsonRecord | null;
  if (sender && typeof sender === 'object') {
    const name = text(sender, 'senderName', 'senderId');
    const channel = text(sender, 'channelName', 'channelType');
    return name ? t('chat.channelSender', { channel, sender: name }) : t('chat.channelBadge', { channel });
  }
  const delivery = message.channelDelivery as JsonRecord | null;
  if (delivery && typeof delivery === 'object') return t('chat.deliveredTo', { channel: text(delivery, 'channelName', 'channelType') });
  return '';
}

/** The files of a stored user message as chips: sent from the page, or arrived with a channel message. */
export function messageFiles(message: JsonRecord): FileChip[] {
  const sent = asRecords(message.attachments).map((record) => ({
    id: text(record, 'id'),
    fileName: text(record, 'fileName'),
    sizeBytes: num(record, 'sizeBytes'),
    status: text(record, 'status'),
    error: text(record, 'error'),
    saveable: false,
  }));
  const arrived = asRecords(message.channelAttachments).map((record) => ({
    id: text(record, 'id'),
    fileName: text(record, 'fileName'),
    sizeBytes: num(record, 'sizeBytes'),
    status: text(record, 'status'),
    error: text(record, 'error'),
    saveable: record.canSave === true,
  }));
  return [...sent, ...arrived].filter((file) => file.fileName !== '');
}

export function MessageActions({ id, content, speak }: { id: string; content: string; speak: boolean }): JSX.Element {
  const reading = useStore(readingStore);
  const voice = useStore(voiceStore);
  const mine = reading !== null && reading.key === id;
  const copy = () =>
    void copyText(content).then((copied) => toast.show(copied ? t('chat.copiedMessage') : t('markdown.copyFailed'), copied ? 'success' : 'error'));
  const read = () =>
    mine ? stopReading() : void readAloud(id, content).catch((reason: unknown) => toast.show(t('chat.readAloudFailed', { error: failureText(reason) }), 'error'));
  return (
    <span class="chat-actions">
      <IconButton icon="copy" label={t('chat.copyMessage')} onClick={copy} data-testid="chat-copy-message" />
      {speak && voice.ttsEnabled ? (
        <IconButton
          icon={mine ? 'stop' : 'volume'}
          label={mine ? t('chat.stopReading') : t('chat.readAloud')}
          onClick={read}
          data-testid="chat-read-aloud"
        />
      ) : null}
    </span>
  );
}

/** What the reply's ending says beside it: stopped, cut off, or no model ready (a failure replaces the text itself). */
export function OutcomeNote({ outcome, onOpenSettings, retry }: { outcome: ReplyOutcome; onOpenSettings: () => void; retry?: Retry }): JSX.Element | null {
  if (outcome.kind === 'cancelled') {
    return (
      <div class="chat-outcome chat-outcome-stopped" data-testid="chat-outcome">
        <span class="badge badge-warning">{t('chat.stopped')}</span>
        <span class="chat-outcome-text">{t('chat.stoppedNote')}</span>
      </div>
    );
  }
  if (outcome.kind === 'incomplete') return <IncompleteNote retry={retry} />;
  if (outcome.kind === 'noModel') {
    return (
      <div class="chat-outcome chat-outcome-failed" data-testid="chat-outcome">
        <span class="badge badge-danger">{t('chat.noModelBadge')}</span>
        <span class="chat-outcome-text">{t('chat.noModelStored')}</span>
        <Button size="small" variant="secondary" icon="settings" onClick={onOpenSettings} data-testid="chat-open-settings">
          {t('chat.openSettings')}
        </Button>
      </div>
    );
  }
  return null;
}

function outcomeClass(outcome: ReplyOutcome): string {
  if (outcome.kind === 'failed' || outcome.kind === 'noModel') return ' chat-bubble-error';
  if (outcome.kind === 'cancelled' || outcome.kind === 'incomplete') return ' chat-bubble-stopped';
  return '';
}

/** Whether a stored reply that ended this way offers Retry when it is the newest. */
export function canRetry(outcome: ReplyOutcome): boolean {
  return outcome.kind === 'failed' || outcome.kind === 'incomplete';
}

export interface MessageProps {
  /** The stored message; unused while `live` is given. */
  message: JsonRecord;
  /**
   * A part of the exchange in progress, drawn in this item's place until its
   * stored copy (given as `message`) takes the item over.
   */
  live?: LiveEntry;
  mode: RunViewMode;
  onOpenSettings: () => void;
  /** Offered on the conversation's newest reply when it failed or was cut off. */
  retry?: Retry;
  /** The list's measuring hooks, for a history that draws only what is on screen. */
  index?: number;
  measureRef?: (element: Element | null) => void;
}

// The stored and the live shapes line up child for child (a placeholder where
// one has nothing), so the element of a live item is kept when its stored copy
// takes it over: the reply's rendered blocks stay and only what differs changes.
export function Message({ message, live, mode, onOpenSettings, retry, index, measureRef }: MessageProps): JSX.Element {
  if (live) return live.kind === 'reply' ? liveReplyItem(live, { index, measureRef }) : liveSentItem(live, { index, measureRef });
  const role = text(message, 'role') || 'assistant';
  const id = text(message, 'id');
  const note = channelNote(message);
  const time = formatTime(num(message, 'createdAt'), getLanguage());
  const stored = typeof message.content === 'string' ? message.content : '';

  if (role === 'assistant') {
    const content = shownReply(stored);
    const outcome = storedReplyOutcome(message, isStoppedReply(id));
    const offered = canRetry(outcome) ? retry : undefined;
    return (
      <li class="chat-message chat-message-assistant" data-message-id={id} data-outcome={outcome.kind} data-index={index} ref={measureRef}>
        {null}
        <div class={`chat-bubble chat-bubble-md selectable${outcomeClass(outcome)}`}>
          {outcome.kind === 'failed' ? <FailureBlock error={outcome.error} retry={offered} /> : <MarkdownContent source={content} stepped />}
        </div>
        <OutcomeNote outcome={outcome} onOpenSettings={onOpenSettings} retry={offered} />
        <StoredRunSteps steps={storedStepLines(message, outcome)} mode={mode} />
        <div class="chat-meta">
          <span>{note ? `${time} · ${note}` : time}</span>
          <MessageActions id={id} content={content} speak={outcome.kind === 'success'} />
        </div>
      </li>
    );
  }

  const typed = role === 'user' ? typedText(message) : stored;
  const files = role === 'user' ? messageFiles(message) : [];
  return (
    <li class={`chat-message chat-message-${role}`} data-message-id={id} data-index={index} ref={measureRef}>
      {typed !== '' || files.length === 0 ? <div class="chat-bubble selectable">
          <TypedText text={typed} />
        </div> : null}
      <FileChips files={files} />
      <div class="chat-meta">
        <span>{note ? `${time} · ${note}` : time}</span>
        <MessageActions id={id} content={typed} speak={false} />
      </div>
    </li>
  );
}
