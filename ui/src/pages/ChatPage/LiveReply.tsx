// The exchange in progress under the stored history: the message just sent
// with its files, and the reply as it streams in, rendered as it grows, with
// the run progress panel above it. A failure shows as one, in words, as soon
// as its delta arrives; a reply whose stream was cut off is marked so as soon
// as it ends; a stop shows as "stopping" until the program has finished.

import type { JSX } from 'preact';
import { t } from '../../i18n';
import { MarkdownContent } from '../../lib/markdown/MarkdownContent';
import type { ActiveRun } from '../../lib/runs/runStore';
import { FileChips } from './FileChips';
import { FailureBlock, IncompleteNote } from './ReplyNotes';
import { RunProgressPanel } from './RunSteps';
import type { RunView } from './runView';

export function LiveReply({ run, view, sentShown }: { run: ActiveRun; view: RunView; sentShown: boolean }): JSX.Element {
  const failed = run.error !== null;
  const waiting = run.text === '' && !failed;
  const files = run.attachments.map((file) => ({ ...file, saveable: false }));
  return (
    <ol class="chat-messages chat-live" aria-live="polite" data-testid="chat-live" data-request-id={run.requestId} data-origin={run.origin}>
      {run.userText !== null && !sentShown ? (
        <li class="chat-message chat-message-user">
          {run.userText !== '' || files.length === 0 ? <div class="chat-bubble selectable">{run.userText}</div> : null}
          <FileChips files={files} />
        </li>
      ) : null}
      <li
        class="chat-message chat-message-assistant"
        aria-busy={run.streamDone ? 'false' : 'true'}
        data-outcome={failed ? 'failed' : run.incomplete && run.streamDone ? 'incomplete' : 'running'}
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
        {run.origin === 'outside' ? <div class="chat-meta">{t('chat.outsideReply')}</div> : null}
      </li>
    </ol>
  );
}
