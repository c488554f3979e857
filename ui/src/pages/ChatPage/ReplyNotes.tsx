// How a reply that did not end well shows, live and once stored: a failure
// as one sentence with what usually helps, the provider's own text behind
// "details" and a Retry; a reply cut off on its way as its text with a note
// beside it. Retry is offered on the conversation's newest reply only, since
// that is the reply the program writes again.

import type { JSX } from 'preact';
import { Button } from '../../components';
import { t } from '../../i18n';
import { readableFailure } from './failure';

/** Retry for the newest reply; absent where it cannot apply. */
export interface Retry {
  run: () => void;
  /** A reply of this conversation is being written: Retry waits. */
  disabled: boolean;
}

function RetryButton({ retry }: { retry: Retry }): JSX.Element {
  return (
    <Button size="small" variant="secondary" icon="refresh" disabled={retry.disabled} title={t('chat.retryHint')} onClick={retry.run} data-testid="chat-retry">
      {t('chat.retry')}
    </Button>
  );
}

/** A failed reply, in place of its stored text. */
export function FailureBlock({ error, retry }: { error: string; retry?: Retry }): JSX.Element {
  const failure = readableFailure(error);
  return (
    <div class="chat-failure" role="alert" data-testid="chat-failure">
      <p class="chat-failure-summary">
        <span class="badge badge-danger">{t('chat.failed')}</span> <span class="selectable">{failure.summary}</span>
      </p>
      {failure.hint ? <p class="chat-failure-hint">{failure.hint}</p> : null}
      {failure.raw || retry ? (
        <div class="chat-failure-actions">
          {retry ? <RetryButton retry={retry} /> : null}
          {failure.raw ? (
            <details class="chat-failure-details" data-testid="chat-failure-details">
              <summary>{t('chat.failureDetails')}</summary>
              <pre class="selectable">{failure.raw}</pre>
            </details>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

/** Beside a reply whose stream ended before the provider finished it. */
export function IncompleteNote({ retry }: { retry?: Retry }): JSX.Element {
  return (
    <div class="chat-outcome chat-outcome-stopped" data-testid="chat-incomplete">
      <span class="badge badge-warning">{t('chat.incomplete')}</span>
      <span class="chat-outcome-text">{t('chat.incompleteNote')}</span>
      {retry ? <RetryButton retry={retry} /> : null}
    </div>
  );
}
