// The scrolling history of the open conversation with its context strip. It
// opens on the newest messages; scrolling up near the top fetches the page
// before the oldest shown and keeps the message being read where it was. New
// messages at the end scroll the view down.

import type { ComponentChildren, JSX } from 'preact';
import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { Button, CommandView, EmptyState } from '../../components';
import { t } from '../../i18n';
import { text } from '../../lib/records';
import { ContextGauge } from './ContextGauge';
import { MessageList } from './MessageList';
import type { RunViewMode } from './runView';
import { isNearEnd, scrollTopAfterPrepend, shouldLoadOlder } from './sessionHistory';
import type { SessionHistory } from './useSessionHistory';

interface ConversationHistoryProps {
  /** The open conversation's history (the run store feeds answers into it). */
  history: SessionHistory;
  mode: RunViewMode;
  onOpenSettings: () => void;
  /** Shown after the stored messages (a reply while it streams in). */
  tail?: ComponentChildren;
}

function OlderMessages({ loading, error, onLoad }: { loading: boolean; error: string | null; onLoad: () => void }): JSX.Element {
  if (loading) {
    return (
      <div class="chat-older" role="status">
        <span class="spinner" aria-hidden="true" /> {t('chat.loadingOlder')}
      </div>
    );
  }
  return (
    <div class="chat-older">
      {error ? <span role="alert">{t('chat.loadOlderFailed', { error })}</span> : null}
      <Button size="small" variant="quiet" onClick={onLoad} data-testid="chat-load-older">
        {t('chat.loadOlder')}
      </Button>
    </div>
  );
}

export function ConversationHistory({ history, mode, onOpenSettings, tail }: ConversationHistoryProps): JSX.Element {
  const scrollRef = useRef<HTMLDivElement>(null);
  // Set while an older page is on its way: the height and position before it.
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const newestShown = useRef('');
  // Whether the view sits at its end, so a streaming reply keeps it there
  // without pulling back a reader who scrolled up.
  const followEnd = useRef(true);

  const data = 'data' in history.state ? history.state.data : undefined;
  const messages = data?.messages ?? [];
  const hasMore = data?.hasMore ?? false;
  const newest = messages.length > 0 ? text(messages[messages.length - 1], 'id') : '';

  // The same element while the stored messages stay the same, so a streaming
  // reply below them re-renders only itself, not the whole history.
  const storedList = useMemo(() => <MessageList messages={messages} mode={mode} onOpenSettings={onOpenSettings} />, [messages, mode, onOpenSettings]);

  const loadOlder = () => {
    const element = scrollRef.current;
    if (element) anchor.current = { height: element.scrollHeight, top: element.scrollTop };
    history.loadOlder();
  };

  const onScroll = () => {
    const element = scrollRef.current;
    if (element) followEnd.current = isNearEnd(element.scrollTop, element.scrollHeight, element.clientHeight);
    maybeLoadOlder();
  };

  const maybeLoadOlder = () => {
    const element = scrollRef.current;
    // After a failed page the button retries; scrolling does not hammer the command.
    if (!element || history.olderError !== null) return;
    if (shouldLoadOlder(element.scrollTop, hasMore, history.loadingOlder)) loadOlder();
  };

  useLayoutEffect(() => {
    const element = scrollRef.current;
    if (!element) return;
    if (anchor.current && !history.loadingOlder) {
      element.scrollTop = scrollTopAfterPrepend(anchor.current.top, anchor.current.height, element.scrollHeight);
      anchor.current = null;
    } else if (newest !== newestShown.current || (tail && followEnd.current)) {
      element.scrollTop = element.scrollHeight;
    }
    newestShown.current = newest;
    // A first page that does not fill the view leaves nothing to scroll: fetch more.
    if (element.scrollHeight <= element.clientHeight) maybeLoadOlder();
  });

  return (
    <>
      <ContextGauge status={data?.status ?? null} summary={data?.summary ?? null} compression={history.compression} />
      <div class="chat-scroll" ref={scrollRef} onScroll={onScroll} data-testid="chat-scroll">
        <CommandView state={history.state} onRetry={history.reload}>
          {() =>
            messages.length === 0 && !tail ? (
              <EmptyState icon="chat" title={t('chat.emptySession')} body={t('chat.emptySessionHint')} />
            ) : (
              <>
                {hasMore || history.loadingOlder ? (
                  <OlderMessages loading={history.loadingOlder} error={history.olderError} onLoad={loadOlder} />
                ) : null}
                {storedList}
                {tail}
              </>
            )
          }
        </CommandView>
      </div>
    </>
  );
}
