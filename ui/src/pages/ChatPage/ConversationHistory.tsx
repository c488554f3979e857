// The scrolling history of the open conversation with its context strip. It
// opens on the newest messages; scrolling up near the top fetches the page
// before the oldest shown and keeps the message being read where it was.
// While the view sits at its end it stays there as messages arrive and the
// reply being written grows; a reader who scrolled up is left in place.
//
// Only the messages near the visible part are drawn (a windowed list): a
// conversation of thousands of messages opens and scrolls at the cost of a
// screenful. Each drawn message is measured, so the list's height and the
// scroll position follow the real sizes once they are known.
//
// The exchange in progress (the message just sent, the reply being written)
// is the list's newest items. When its stored copies arrive they take over
// those items' keys: the elements, the reply's rendered Markdown and the
// measured heights stay, and the view does not move.

import type { JSX } from 'preact';
import { memo } from 'preact/compat';
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Button, CommandView, EmptyState } from '../../components';
import { t } from '../../i18n';
import { text, type JsonRecord } from '../../lib/records';
import type { ActiveRun } from '../../lib/runs/runStore';
import { ContextGauge } from './ContextGauge';
import { handOver, liveKeys, type LiveKeys } from './liveItems';
import type { LiveRun, LiveSent } from './LiveReply';
import { Message } from './MessageList';
import type { Retry } from './ReplyNotes';
import { sentMessageStored } from './replyOutcome';
import type { RunView } from './runView';
import { estimatedHeight, isNearEnd, scrollTopAfterPrepend, shouldLoadOlder, withoutNewestReply } from './sessionHistory';
import type { SessionHistory } from './useSessionHistory';
import { useWindowedList } from './useWindowedList';

interface ConversationHistoryProps {
  /** The open conversation's history (the run store feeds answers into it). */
  history: SessionHistory;
  view: RunView;
  onOpenSettings: () => void;
  /** The session's reply being written, drawn after the stored messages. */
  run?: ActiveRun | null;
  /** Offered on the newest reply when it failed or was cut off. */
  retry?: Retry;
  /** The newest reply is being written again: the program has already let it go. */
  hideNewestReply?: boolean;
}

/** Messages drawn beyond each edge of the view, so a short scroll never meets an empty space. */
export const OVERSCAN = 8;

const ShownMessage = memo(Message);

/** The stored message of a live item, which has none yet. */
const NO_MESSAGE: JsonRecord = {};

/** A first guess for the reply being written: it is measured as soon as it is drawn, and grows. */
const LIVE_REPLY_ESTIMATE = 120;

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

/**
 * A message's first guess, made once: the list asks again for every message
 * each time a drawn one is measured, and a long history holds thousands.
 */
const estimates = new WeakMap<JsonRecord, number>();

function estimateOnce(message: JsonRecord): number {
  let height = estimates.get(message);
  if (height === undefined) {
    height = estimatedHeight(message);
    estimates.set(message, height);
  }
  return height;
}

/** Pixels from the scrolling element's content top to `element`'s top. */
function offsetWithin(element: HTMLElement, scroller: HTMLElement): number {
  return Math.round(element.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop);
}

export function ConversationHistory({ history, view, onOpenSettings, run = null, retry, hideNewestReply = false }: ConversationHistoryProps): JSX.Element {
  const scrollRef = useRef<HTMLDivElement>(null);
  const windowRef = useRef<HTMLDivElement>(null);
  // Set while an older page is on its way: the height and position before it.
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const newestShown = useRef('');
  // Whether the view sits at its end, so arriving text keeps it there
  // without pulling back a reader who scrolled up.
  const followEnd = useRef(true);
  const [margin, setMargin] = useState(0);

  const data = 'data' in history.state ? history.state.data : undefined;
  const stored = data?.messages;
  const messages = useMemo(() => {
    const all = stored ?? [];
    return hideNewestReply ? withoutNewestReply(all) : all;
  }, [stored, hideNewestReply]);
  const hasMore = data?.hasMore ?? false;

  // The live items: their keys and the sent message change only when the run
  // starts or its message is found stored, not with each piece of the reply.
  const requestId = run?.requestId ?? '';
  const sentDrawn = run !== null && !sentMessageStored(stored ?? [], run.userText);
  const keys = useMemo(() => (requestId !== '' ? liveKeys(requestId, sentDrawn) : null), [requestId, sentDrawn]);
  const userText = run?.userText ?? '';
  const attachments = run?.attachments;
  const sent = useMemo<LiveSent | null>(
    () => (keys?.sent && attachments ? { kind: 'sent', requestId, text: userText, attachments } : null),
    [keys, requestId, userText, attachments],
  );
  const reply = useMemo<LiveRun | null>(() => (run ? { kind: 'reply', run, view } : null), [run, view]);
  const sentEstimate = useMemo(() => (sent ? estimatedHeight({ role: 'user', content: sent.text }) : 0), [sent]);

  // Stored messages that took over a live item keep its key for the list's
  // life, so the element and the measured height stay theirs.
  const takenKeys = useRef(new Map<string, string>());
  // The live items last drawn, and the newest stored message drawn before them.
  const drawn = useRef<{ keys: LiveKeys; lastBefore: string } | null>(null);
  if (drawn.current && drawn.current.keys.reply !== keys?.reply) {
    for (const [id, key] of handOver(messages, drawn.current.lastBefore, drawn.current.keys)) takenKeys.current.set(id, key);
    drawn.current = null;
  }
  if (keys) drawn.current = { keys, lastBefore: messages.length > 0 ? text(messages[messages.length - 1], 'id') : '' };

  const shownCount = messages.length;
  const count = shownCount + (sent ? 1 : 0) + (reply ? 1 : 0);
  // Stable while the messages and the live items are: the list recomputes every position when either changes.
  const itemKey = useCallback(
    (index: number) => {
      if (index >= shownCount) return index === shownCount && keys?.sent ? keys.sent : keys?.reply ?? `at-${index}`;
      const id = text(messages[index], 'id');
      return (id && takenKeys.current.get(id)) || id || `at-${index}`;
    },
    [messages, shownCount, keys],
  );
  const estimateSize = useCallback(
    (index: number) => {
      if (index < shownCount) return estimateOnce(messages[index] as JsonRecord);
      return index === shownCount && sentEstimate > 0 ? sentEstimate : LIVE_REPLY_ESTIMATE;
    },
    [messages, shownCount, sentEstimate],
  );
  const list = useWindowedList({
    count,
    itemKey,
    estimateSize,
    scrollRef,
    scrollMargin: margin,
    overscan: OVERSCAN,
  });

  const loadOlder = () => {
    const element = scrollRef.current;
    if (element) anchor.current = { height: element.scrollHeight, top: element.scrollTop };
    history.loadOlder();
  };

  const maybeLoadOlder = () => {
    const element = scrollRef.current;
    // After a failed page the button retries; scrolling does not hammer the command.
    if (!element || history.olderError !== null) return;
    if (shouldLoadOlder(element.scrollTop, hasMore, history.loadingOlder)) loadOlder();
  };

  const onScroll = () => {
    const element = scrollRef.current;
    if (element) followEnd.current = isNearEnd(element.scrollTop, element.scrollHeight, element.clientHeight);
    maybeLoadOlder();
  };

  // The newest item's key: a message sent or arriving changes it; a stored
  // copy taking over the live item does not.
  const newest = count > 0 ? itemKey(count - 1) : '';

  useLayoutEffect(() => {
    const element = scrollRef.current;
    if (!element) return;
    const windowElement = windowRef.current;
    if (windowElement) {
      const offset = offsetWithin(windowElement, element);
      if (offset !== margin) setMargin(offset);
    }
    if (anchor.current && !history.loadingOlder) {
      element.scrollTop = scrollTopAfterPrepend(anchor.current.top, anchor.current.height, element.scrollHeight);
      anchor.current = null;
    } else if (newest !== newestShown.current || followEnd.current) {
      const end = element.scrollHeight - element.clientHeight;
      if (element.scrollTop < end) element.scrollTop = end;
      followEnd.current = true;
    }
    newestShown.current = newest;
    // A first page that does not fill the view leaves nothing to scroll: fetch more.
    if (element.scrollHeight <= element.clientHeight) maybeLoadOlder();
  });

  const items = list.getVirtualItems();
  const lastIndex = shownCount - 1;
  const liveAt = (index: number) => (index < shownCount ? undefined : index === shownCount && sent ? sent : reply ?? undefined);
  const shift = (items[0]?.start ?? margin) - margin;

  return (
    <>
      <ContextGauge status={data?.status ?? null} summary={data?.summary ?? null} compression={history.compression} />
      <div class="chat-scroll" ref={scrollRef} onScroll={onScroll} data-testid="chat-scroll">
        <CommandView state={history.state} onRetry={history.reload}>
          {() =>
            count === 0 ? (
              <EmptyState icon="chat" title={t('chat.emptySession')} body={t('chat.emptySessionHint')} />
            ) : (
              <>
                {hasMore || history.loadingOlder ? (
                  <OlderMessages loading={history.loadingOlder} error={history.olderError} onLoad={loadOlder} />
                ) : null}
                <div class="chat-window" ref={windowRef} style={{ height: `${list.getTotalSize()}px` }} data-testid="chat-history" data-count={messages.length}>
                  <ol class="chat-messages chat-messages-windowed" style={{ transform: `translateY(${shift}px)` }}>
                    {items.map((item) => {
                      const live = liveAt(item.index);
                      return (
                        <ShownMessage
                          key={item.key}
                          index={item.index}
                          measureRef={list.measureElement}
                          message={live ? NO_MESSAGE : (messages[item.index] as JsonRecord)}
                          live={live}
                          mode={view.mode}
                          onOpenSettings={onOpenSettings}
                          retry={item.index === lastIndex ? retry : undefined}
                        />
                      );
                    })}
                  </ol>
                </div>
              </>
            )
          }
        </CommandView>
      </div>
    </>
  );
}
