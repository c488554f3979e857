// Chat: the conversations on the left (newest first, channel conversations
// marked, a dot on those with a reply being written), the open one on the
// right with its head, its stored history with each reply's run steps, the
// reply being written, and the composer. The list and the open conversation
// follow channel messages and scheduled tasks as they land. "+" starts a
// conversation at once with the agent in use (title and folder can be set in
// its head afterwards). Until a model can answer, a set-up card takes the
// conversation's place.

import type { JSX } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, invoke, listen } from '../../bridge';
import { Button, CommandView, EmptyState, NotAvailableState, toast } from '../../components';
import type { PageProps } from '../../frame/routes';
import { t } from '../../i18n';
import { agentNames, useAgentList } from '../../lib/agentNames';
import { forgetComposerDraft, setDraftReader, setDraftSaver } from '../../lib/composerDrafts';
import { hasUsableModel, loadModelSetup, modelSetupStore, type ModelSetup } from '../../lib/modelSetup';
import { asRecords, text, type JsonRecord } from '../../lib/records';
import { holdsComposer, stopRun, type TurnAnswer } from '../../lib/runs/runStore';
import { useRunningSessionIds, useSessionRun } from '../../lib/runs/useRuns';
import { installAutoRead } from '../../lib/speech/readAloud';
import { loadVoicePreferences } from '../../lib/speech/voiceSettings';
import { useStore } from '../../lib/store';
import { shownData, useCommand } from '../../lib/useCommand';
import { Composer } from './Composer';
import { ConversationHistory } from './ConversationHistory';
import { saveMemoriesAfterReply } from './memorySave';
import { regenerateReply } from './regenerate';
import type { Retry } from './ReplyNotes';
import { RunViewSwitch } from './RunViewSwitch';
import { loadRunView, runViewStore } from './runView';
import { failureText, NewSessionDialog } from './SessionDialogs';
import { SessionHeader } from './SessionHeader';
import { agentChoices, agentUsesWorkspace, presentSessions, openSession, readSessions, titleLine, type SessionView } from './sessionModel';
import { SetupCard } from './SetupCard';
import { agentForNewSession, rememberOpenSession, startSession } from './startSession';
import { isStopKey } from './stream';
import { forgetDraftAttachments } from './useDraftAttachments';
import { useSessionHistory } from './useSessionHistory';
import { showHidden } from '../../lib/visibleText';
import './ChatPage.css';

installAutoRead();
setDraftSaver(
  (sessionId, content) => invoke('save_composer_draft', { sessionId, content }),
  (reason) => toast.show(t('chat.draftKeepFailed', { error: errorText(reason) }), 'error'),
);
setDraftReader((sessionId) => invoke('get_composer_draft', { sessionId }));

/** Esc stops the open conversation's reply, unless a dialog or a menu has the key. */
function useStopOnEscape(sessionId: string): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!isStopKey(event) || document.querySelector('dialog[open]')) return;
      stopRun(sessionId);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [sessionId]);
}

interface ConversationProps {
  session: SessionView;
  /** Until a model can answer, the set-up card stands above the composer. */
  setup: ModelSetup | null;
  /** The session's agent record, when the agent list could be read. */
  agent: JsonRecord | null;
  usesWorkspace: boolean | null;
  onChanged: () => void;
  onDeleted: (id: string) => void;
  onOpenSettings: () => void;
}

function Conversation({ session, setup, agent, usesWorkspace, onChanged, onDeleted, onOpenSettings }: ConversationProps): JSX.Element {
  const history = useSessionHistory(session.id);
  const run = useSessionRun(session.id);
  const view = useStore(runViewStore);
  useStopOnEscape(session.id);
  const shown = 'data' in history.state ? history.state.data?.messages ?? [] : [];
  const canRegenerate = shown.some((message) => message.role === 'user');
  const onSent = useCallback(
    (turn: TurnAnswer) => {
      onChanged();
      void saveMemoriesAfterReply(session.id, turn.userMessages);
    },
    [session.id, onChanged],
  );
  // The head and the composer change only with these values; a streaming
  // reply updates many times a second and must not redraw them each time.
  const busy = holdsComposer(run);
  const stopping = run?.stopping ?? false;
  // The program lets the newest reply go as soon as it starts writing it again.
  const regenerating = busy && run.kind === 'regenerate';
  const anyRun = run !== null;
  const retry = useMemo<Retry>(() => ({ run: () => regenerateReply(session.id, onSent), disabled: anyRun }), [session.id, onSent, anyRun]);
  const head = useMemo(
    () => <SessionHeader session={session} onChanged={onChanged} onDeleted={onDeleted} extra={<RunViewSwitch />} usesWorkspace={usesWorkspace} />,
    [session, onChanged, onDeleted, usesWorkspace],
  );
  const composer = useMemo(
    () => (
      <Composer
        sessionId={session.id}
        agentId={session.agentId}
        agent={agent}
        busy={busy}
        stopping={stopping}
        canRegenerate={canRegenerate}
        onSent={onSent}
        onOpenSettings={onOpenSettings}
      />
    ),
    [session.id, session.agentId, agent, busy, stopping, canRegenerate, onSent, onOpenSettings],
  );
  return (
    <section class="chat-conversation" aria-label={t('chat.conversation')}>
      {head}
      <ConversationHistory
        history={history}
        view={view}
        onOpenSettings={onOpenSettings}
        retry={retry}
        hideNewestReply={regenerating}
        run={run}
      />
      {setup ? <SetupCard setup={setup} onOpenSettings={onOpenSettings} /> : null}
      {composer}
    </section>
  );
}

function SessionList({ sessions, current, onPick }: { sessions: SessionView[]; current: string | null; onPick: (id: string) => void }): JSX.Element {
  const running = new Set(useRunningSessionIds());
  if (sessions.length === 0) return <p class="chat-sessions-empty">{t('chat.noSessions')}</p>;
  return (
    <ul class="split-list chat-session-list" data-testid="chat-session-list">
      {sessions.map((session) => (
        <li key={session.id}>
          <button
            type="button"
            class={session.id === current ? 'split-item split-item-on chat-session' : 'split-item chat-session'}
            aria-current={session.id === current ? 'true' : undefined}
            data-session-id={session.id}
            title={showHidden(session.title) || undefined}
            onClick={() => onPick(session.id)}
          >
            <span class="split-item-title chat-session-title">
              {running.has(session.id) ? <span class="chat-session-running" role="img" aria-label={t('chat.sessionRunning')} /> : null}
              {showHidden(titleLine(session.title)) || t('chat.untitledSession')}
            </span>
            <span class="chat-session-sub">
              {session.channel ? <span class="badge badge-accent chat-session-channel">{session.channel.channelName}</span> : null}
              <span class="chat-session-agent">{session.agentName}</span>
            </span>
          </button>
        </li>
      ))}
    </ul>
  );
}

/** Reloads the list when a channel message or a task run lands, at most once per burst. */
function useListFollowsEvents(reload: () => void): void {
  const latest = useRef(reload);
  latest.current = reload;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const soon = () => {
      if (timer) return;
      timer = setTimeout(() => {
        timer = null;
        latest.current();
      }, 300);
    };
    const unlistenChannel = listen('channel_message_event', soon);
    const unlistenTask = listen('task_run_event', soon);
    return () => {
      unlistenChannel();
      unlistenTask();
      if (timer) clearTimeout(timer);
    };
  }, []);
}

export default function ChatPage({ navigate }: PageProps): JSX.Element {
  const sessionsCommand = useCommand<unknown>('list_sessions');
  // Default agents are named in the interface language, as on the Agents page.
  const agentsCommand = useAgentList();
  const [chosen, setChosen] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [starting, setStarting] = useState(false);
  const setup = useStore(modelSetupStore);
  // The session the start-up picks (the stored last one, else this page's own record); undefined while asked.
  const [startChoice, setStartChoice] = useState<string | null | undefined>(undefined);
  // A session just created, shown from the create answer until the list holds it.
  const [pending, setPending] = useState<SessionView | null>(null);
  const shownList = useRef<SessionView[]>([]);

  useEffect(() => {
    void loadRunView();
    void loadVoicePreferences();
    void loadModelSetup();
    let live = true;
    void startSession((name) => invoke<unknown>(name)).then((id) => live && setStartChoice(id));
    return () => {
      live = false;
    };
  }, []);
  useListFollowsEvents(sessionsCommand.reload);

  const state = sessionsCommand.state;
  const shownSessions = shownData(state);
  const agentList = shownData(agentsCommand.state) ?? null;
  const listed = readSessions(shownSessions ?? []);
  const pendingListed = pending !== null && listed.some((session) => session.id === pending.id);
  const sessions = presentSessions(pending !== null && !pendingListed ? [pending, ...listed] : listed, agentNames(agentList));
  // A reload keeps the list it had until the fresh one arrives: the open
  // conversation (its live reply, scroll position and history) stays mounted
  // through the reload each reply and each channel message asks for, and
  // through a reload that fails.
  const settled = shownSessions !== undefined && startChoice !== undefined;
  const wanted = chosen ?? (startChoice && sessions.some((session) => session.id === startChoice) ? startChoice : null);
  const current = settled ? openSession(wanted, shownList.current, sessions) : null;
  const open = sessions.find((session) => session.id === current) ?? null;

  useEffect(() => {
    if (!settled) return;
    shownList.current = sessions;
    if (pendingListed) setPending(null);
    // Only the choice this render saw is replaced: a click that came after it
    // (before this effect ran) stays the user's.
    if (current !== chosen) setChosen((latest) => (latest === chosen ? current : latest));
    if (current) rememberOpenSession(current);
  });

  const openSettings = useCallback(() => navigate('settings'), [navigate]);

  const onDeleted = (id: string) => {
    forgetComposerDraft(id);
    forgetDraftAttachments(id);
    setChosen(openSession(id, sessions, sessions.filter((session) => session.id !== id)));
    sessionsCommand.reload();
  };

  const agents = agentChoices(agentList, sessions);
  const agentRecord = (id: string) => asRecords(agentList).find((record) => text(record, 'id') === id) ?? null;
  const needsSetup = setup !== null && !hasUsableModel(setup);

  const showCreated = (session: JsonRecord) => {
    const [created] = readSessions([session]);
    if (created) {
      setPending(created);
      setChosen(created.id);
    }
    sessionsCommand.reload();
  };

  // A new conversation goes with the agent in use; its title comes from the first message.
  const startConversation = async () => {
    const agentId = agentForNewSession(open?.agentId ?? null, agentList, agents);
    if (agentId === null) {
      setCreating(true);
      return;
    }
    setStarting(true);
    try {
      showCreated(await invoke<JsonRecord>('create_session', { agentId, title: null, workspaceDir: null }));
    } catch (reason) {
      toast.show(t('chat.newSessionFailed', { error: failureText(reason) }), 'error');
    } finally {
      setStarting(false);
    }
  };

  return (
    <div class="split-page page-fill">
      <aside class="split-side chat-sessions" aria-label={t('chat.sessions')}>
        <div class="split-side-head">
          <span class="section-title">{t('chat.sessions')}</span>
          <span class="chat-sessions-actions">
            <Button
              size="small"
              variant="quiet"
              icon="agents"
              label={t('chat.newSessionWith')}
              disabled={state.status === 'unavailable'}
              onClick={() => setCreating(true)}
              data-testid="chat-new-session-with"
            />
            <Button
              size="small"
              variant="quiet"
              icon="plus"
              label={t('chat.newSession')}
              busy={starting}
              disabled={state.status === 'unavailable'}
              onClick={() => void startConversation()}
              data-testid="chat-new-session"
            />
          </span>
        </div>
        {state.status === 'unavailable' ? null : (
          <CommandView state={state} onRetry={sessionsCommand.reload}>
            {() => <SessionList sessions={sessions} current={current} onPick={setChosen} />}
          </CommandView>
        )}
      </aside>
      {state.status === 'unavailable' ? (
        <section class="chat-conversation">
          <NotAvailableState command={state.command} />
        </section>
      ) : open ? (
        <Conversation
          key={open.id}
          session={open}
          setup={needsSetup ? setup : null}
          agent={agentRecord(open.agentId)}
          usesWorkspace={agentUsesWorkspace(agentList, open.agentId)}
          onChanged={sessionsCommand.reload}
          onDeleted={onDeleted}
          onOpenSettings={openSettings}
        />
      ) : (
        <section class="chat-conversation">
          <EmptyState icon="chat" title={t('chat.pickSession')} />
          {setup !== null && needsSetup ? <SetupCard setup={setup} onOpenSettings={openSettings} /> : null}
        </section>
      )}
      <NewSessionDialog
        open={creating}
        agents={agents}
        onClose={() => setCreating(false)}
        onCreated={(session: JsonRecord) => {
          setCreating(false);
          showCreated(session);
        }}
      />
    </div>
  );
}
