// The open conversation's history for the chat view: the initial payload on
// open, older pages on demand, the summary and gauge kept current by the
// "context_compression" events of this session, the answer of each reply run
// of this session (whichever view started it), and a fresh read whenever a
// channel message or a scheduled task lands in the session. Reads the view
// no longer wants (the conversation was left, a newer read replaced them)
// are taken back, so the program neither runs nor sends them: ten quick
// switches away from a long conversation once left the one the user
// settled on waiting for every long answer in between. A turn's answer is
// merged into what is shown and takes no read back: one on its way (started
// for a task's or channel's reply that just ended) lands with the turns
// merged since it began folded in again, and only a landed read lets the
// replies that ended before it began leave the view.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke, listen } from '../../bridge';
import type { JsonRecord } from '../../lib/records';
import { endsSoFar, onRunAnswer, onRunEnded, settleOutsideRuns, type TurnAnswer } from '../../lib/runs/runStore';
import { settle, type CommandState } from '../../lib/useCommand';
import {
  oldestCreatedAt,
  prependOlder,
  readCompressionEvent,
  readInitialPayload,
  readPage,
  readStatus,
  readSummary,
  type CompressionEvent,
  type HistoryView,
  withTurn,
} from './sessionHistory';

export interface SessionHistory {
  state: CommandState<HistoryView>;
  /** Whether an older page is being fetched. */
  loadingOlder: boolean;
  /** The failure of the last older page, if it failed. */
  olderError: string | null;
  /** The latest compression event of this session since it was opened. */
  compression: CompressionEvent | null;
  loadOlder: () => void;
  reload: () => void;
  /** Shows what a send or regeneration answered, and refreshes the gauge. */
  applyAnswer: (turn: TurnAnswer) => void;
}

/** The session an event payload names, or "". */
function eventSession(payload: unknown): string {
  if (!payload || typeof payload !== 'object') return '';
  const value = (payload as Record<string, unknown>).sessionId;
  return typeof value === 'string' ? value : '';
}

export function useSessionHistory(sessionId: string): SessionHistory {
  const [state, setState] = useState<CommandState<HistoryView>>({ status: 'loading' });
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [olderError, setOlderError] = useState<string | null>(null);
  const [compression, setCompression] = useState<CompressionEvent | null>(null);
  const [tick, setTick] = useState(0);
  // Answers that belong to an earlier open (or reload) are dropped, and the
  // reads still on their way for it are taken back.
  const generation = useRef(0);
  const reads = useRef<AbortController | null>(null);
  const current = useRef(state);
  current.current = state;
  // The turns merged while a read was on its way, numbered: a read that
  // lands may have been read before they were stored.
  const turns = useRef<{ at: number; turn: TurnAnswer }[]>([]);
  const turnCount = useRef(0);
  // The generation of the read on its way, if one is.
  const reading = useRef(-1);
  /** What a read begun when `since` turns were merged shows, with the turns merged after it began. */
  const landed = (view: HistoryView, since: number): HistoryView => {
    let shown = view;
    for (const { at, turn } of turns.current) if (at > since) shown = withTurn(shown, turn);
    turns.current = [];
    reading.current = -1;
    return shown;
  };
  /** A new generation of reads: those of the last one are no longer wanted. */
  const nextGeneration = (): { mine: number; signal: AbortSignal } => {
    reads.current?.abort();
    reads.current = new AbortController();
    reading.current = ++generation.current;
    return { mine: generation.current, signal: reads.current.signal };
  };

  useEffect(() => {
    const { mine, signal } = nextGeneration();
    const since = turnCount.current;
    const from = endsSoFar();
    setState((previous) => ({ status: 'loading', data: 'data' in previous ? previous.data : undefined }));
    setLoadingOlder(false);
    setOlderError(null);
    invoke<unknown>('get_initial_session_payload', { sessionId }, { signal }).then(
      (value) => {
        if (mine !== generation.current) return;
        setState(settle({ value: landed(readInitialPayload(value), since) }));
        settleOutsideRuns(sessionId, from);
      },
      (reason) => {
        if (mine !== generation.current) return;
        reading.current = -1;
        setState(settle<HistoryView>({ reason }));
      },
    );
    return () => {
      if (generation.current !== mine) return;
      generation.current++;
      reads.current?.abort();
    };
  }, [sessionId, tick]);

  const refreshStatus = useCallback(
    (mine: number) => {
      invoke<unknown>('get_session_context_status', { sessionId }).then(
        (value) => {
          const status = readStatus(value);
          if (mine !== generation.current || !status) return;
          setState((previous) => (previous.status === 'ready' ? { status: 'ready', data: { ...previous.data, status } } : previous));
        },
        () => undefined,
      );
    },
    [sessionId],
  );

  // An event without its summary (an older program, a failed read) still
  // leaves the page with the stored one.
  const refreshSummary = useCallback(
    (mine: number) => {
      invoke<unknown>('get_session_context_summary', { sessionId }).then(
        (value) => {
          const summary = readSummary(value);
          if (mine !== generation.current || !summary) return;
          setState((previous) => (previous.status === 'ready' ? { status: 'ready', data: { ...previous.data, summary } } : previous));
        },
        () => undefined,
      );
    },
    [sessionId],
  );

  useEffect(
    () =>
      listen('context_compression', (payload) => {
        const event = readCompressionEvent(payload, sessionId);
        if (!event) return;
        setCompression(event);
        if (event.phase !== 'completed') return;
        if (event.summary) {
          const summary = event.summary;
          setState((previous) => (previous.status === 'ready' ? { status: 'ready', data: { ...previous.data, summary } } : previous));
        } else {
          refreshSummary(generation.current);
        }
        refreshStatus(generation.current);
      }),
    [sessionId, refreshStatus, refreshSummary],
  );

  // A reload keeps the messages on screen until the fresh ones arrive; the
  // ended replies shown meanwhile leave with the same drawing. Resolves with
  // the messages read, or null when another read took its place or it failed.
  const refresh = useCallback((): Promise<JsonRecord[] | null> => {
    const { mine, signal } = nextGeneration();
    const since = turnCount.current;
    const from = endsSoFar();
    return invoke<unknown>('get_initial_session_payload', { sessionId }, { signal }).then(
      (value) => {
        if (mine !== generation.current) return null;
        const view = landed(readInitialPayload(value), since);
        setLoadingOlder(false);
        setState(settle({ value: view }));
        settleOutsideRuns(sessionId, from);
        return view.messages;
      },
      () => {
        if (mine === generation.current) reading.current = -1;
        return null;
      },
    );
  }, [sessionId]);

  // A reply that no send of this page answers (one taken over when the page
  // loaded, a channel's, a task's) is read from what was stored once it ends.
  useEffect(() => onRunEnded((run) => (run.sessionId === sessionId ? refresh() : null)), [sessionId, refresh]);

  useEffect(() => {
    const unlistenChannel = listen('channel_message_event', (payload) => {
      if (eventSession(payload) === sessionId) refresh();
    });
    const unlistenTask = listen('task_run_event', (payload) => {
      const run = payload && typeof payload === 'object' ? (payload as Record<string, unknown>).run : null;
      if (eventSession(run) === sessionId) refresh();
    });
    return () => {
      unlistenChannel();
      unlistenTask();
    };
  }, [sessionId, refresh]);

  const loadOlder = useCallback(() => {
    const shown = current.current;
    if (shown.status !== 'ready' || !shown.data.hasMore || loadingOlder) return;
    const before = oldestCreatedAt(shown.data.messages);
    if (before === null) return;
    const mine = generation.current;
    const signal = reads.current?.signal;
    setLoadingOlder(true);
    setOlderError(null);
    invoke<unknown>('list_messages_before', { sessionId, beforeCreatedAt: before }, { signal }).then(
      (value) => {
        if (mine !== generation.current) return;
        const page = readPage(value);
        setLoadingOlder(false);
        setState((previous) =>
          previous.status === 'ready'
            ? { status: 'ready', data: { ...previous.data, messages: prependOlder(previous.data.messages, page.messages), hasMore: page.hasMore } }
            : previous,
        );
      },
      (reason) => {
        if (mine !== generation.current) return;
        setLoadingOlder(false);
        setOlderError(errorText(reason));
      },
    );
  }, [sessionId, loadingOlder]);

  const reload = useCallback(() => setTick((n) => n + 1), []);

  const applyAnswer = useCallback(
    (turn: TurnAnswer) => {
      // A read on its way may have been read before the turn was stored: it
      // folds the turn in again when it lands.
      turnCount.current++;
      if (generation.current === reading.current) turns.current.push({ at: turnCount.current, turn });
      // The turn is merged into a history that is shown; one still being
      // read for the first time is read again instead.
      if (current.current.status !== 'ready') {
        void refresh();
        return;
      }
      setState((previous) => ({ status: 'ready', data: withTurn('data' in previous ? previous.data : undefined, turn) }));
      refreshStatus(generation.current);
    },
    [refreshStatus, refresh],
  );

  useEffect(() => onRunAnswer((answered, turn) => answered === sessionId && applyAnswer(turn)), [sessionId, applyAnswer]);

  return { state, loadingOlder, olderError, compression, loadOlder, reload, applyAnswer };
}
