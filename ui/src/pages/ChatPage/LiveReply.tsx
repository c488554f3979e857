// The exchange in progress under the stored history: the message just sent
// with its files, and the reply as it streams in, rendered as it grows, with
// the run progress panel above it. A failure shows as one as soon as its
// delta arrives; a stop shows as "stopping" until the program has finished.

import type { JSX } from 'preact';
import { t } from '../../i18n';
import { MarkdownContent } from '../../lib/markdown/MarkdownContent';
import type { ActiveRun } from '../../lib/runs/runStore';
import { FileChips } from './FileChips';
import { RunProgressPanel } from './RunSteps';
import type { RunView } from './runView';

export function LiveReply({ run, view, sentShown }: { run: ActiveRun; view: RunView; sentShown: boolean }): JSX.Element {
  const waiting = run.text === '';
  const failed = run.error !== null;
  const files = run.attachments.map((file) => ({ ...file, saveable: false }));
  return (
    <ol class="chat-messages chat-live" data-testid="chat-live" data-request-id={run.requestId} data-origin={run.origin}>
      {run.userText !== null && !sentShown ? (
        <li class="chat-message chat-message-user">
          {run.userText !== '' || files.length === 0 ? <div class="chat-bubble selectable">{run.userText}</div> : null}
          <FileChips files={files} />
        </li>
      ) : null}
      <li class="chat-message chat-message-assistant" aria-busy={run.streamDone ? 'false' : 'true'} data-outcome={failed ? 'failed' : 'running'}>
        {run.streamDone ? null : <RunProgressPanel key={run.requestId} run={run} mode={view.mode} collapsed={view.progressCollapsed} />}
        <div class={failed ? 'chat-bubble chat-bubble-md chat-bubble-error selectable' : 'chat-bubble chat-bubble-md selectable'} data-testid="chat-live-reply">
          {waiting ? <span class="chat-typing" aria-label={t('chat.thinking')} /> : <MarkdownContent source={run.text} live />}
        </div>
        {failed ? (
          <div class="chat-outcome chat-outcome-failed" role="alert" data-testid="chat-live-error">
            <span class="badge badge-danger">{t('chat.failed')}</span>
            <span class="chat-outcome-text selectable">{run.error}</span>
          </div>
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
