// The exchange in progress at the end of the conversation's list: the message
// just sent with its files, and the reply as it streams in, rendered as it
// grows, with the run progress panel above it. A failure shows as one, in
// words, as soon as its delta arrives; a reply whose stream was cut off is
// marked so as soon as it ends; a stop shows as "stopping" until the program
// has finished.
//
// These are drawn by the list's own item component (see Message) in the same
// shape as a stored message: when the stored copy takes the item's key, the
// elements stay and only what differs is changed.

import type { JSX } from 'preact';
import { t } from '../../i18n';
import { MarkdownContent } from '../../lib/markdown/MarkdownContent';
import { TypedText } from '../../lib/markdown/StoredText';
import type { ActiveRun, AttachmentChip } from '../../lib/runs/runStore';
import { FileChips } from './FileChips';
import { FailureBlock, IncompleteNote } from './ReplyNotes';
import { RunProgressPanel } from './RunSteps';
import type { RunView } from './runView';

/** The message just sent, until its stored copy arrives. */
export interface LiveSent {
  kind: 'sent';
  requestId: string;
  text: string;
  attachments: AttachmentChip[];
}

/** The reply being written. */
export interface LiveRun {
  kind: 'reply';
  run: ActiveRun;
  view: RunView;
}

export type LiveEntry = LiveSent | LiveRun;

interface Place {
  index?: number;
  measureRef?: (element: Element | null) => void;
}

export function liveSentItem(sent: LiveSent, { index, measureRef }: Place): JSX.Element {
  const files = sent.attachments.map((file) => ({ ...file, saveable: false }));
  return (
    <li class="chat-message chat-message-user" data-testid="chat-live-sent" data-index={index} ref={measureRef}>
      {sent.text !== '' || files.length === 0 ? <div class="chat-bubble selectable">
          <TypedText text={sent.text} />
        </div> : null}
      <FileChips files={files} />
      {null}
    </li>
  );
}

/** Whom the program writes a reply for, when it did not start on this page. */
const OUTSIDE_CAPTIONS = { task: 'chat.taskReply', channel: 'chat.channelReply', unknown: 'chat.outsideReply' } as const;

export function liveReplyItem({ run, view }: LiveRun, { index, measureRef }: Place): JSX.Element {
  const failed = run.error !== null;
  const waiting = run.text === '' && !failed;
  return (
    <li
      class="chat-message chat-message-assistant"
      aria-live="polite"
      aria-busy={run.streamDone ? 'false' : 'true'}
      data-testid="chat-live"
      data-request-id={run.requestId}
      data-origin={run.origin}
      data-outcome={failed ? 'failed' : run.incomplete && run.streamDone ? 'incomplete' : 'running'}
      data-index={index}
      // A reply still growing is not measured: each growth would have the
      // list draw itself again and lay the page out a second time in the
      // frame. It is the last item, so no position depends on its height,
      // and the view follows it by the scroller's own height. It is measured
      // once it is finished (or when its stored copy takes over).
      ref={run.streamDone ? measureRef : undefined}
    >
      {run.streamDone ? null : <RunProgressPanel key={run.requestId} run={run} mode={view.mode} collapsed={view.progressCollapsed} />}
      <div class={`chat-bubble chat-bubble-md selectable${failed ? ' chat-bubble-error' : run.incomplete ? ' chat-bubble-stopped' : ''}`} data-testid="chat-live-reply">
        {failed ? (
          <FailureBlock error={run.error ?? ''} />
        ) : waiting ? (
          <span class="chat-typing" aria-label={t('chat.thinking')} />
        ) : (
          <MarkdownContent source={run.text} live finished={run.streamDone} />
        )}
      </div>
      {failed ? null : run.incomplete && run.streamDone ? (
        <IncompleteNote />
      ) : run.stopping ? (
        <div class="chat-outcome chat-outcome-stopped" data-testid="chat-live-stopping">
          <span class="badge badge-warning">{t('chat.stopping')}</span>
        </div>
      ) : null}
      {null}
      {run.origin === 'outside' ? <div class="chat-meta">{t(OUTSIDE_CAPTIONS[run.source ?? 'unknown'])}</div> : null}
    </li>
  );
}
