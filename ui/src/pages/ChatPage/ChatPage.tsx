// Chat: the conversations on the left (newest first, channel conversations
// marked), the open one on the right with its head (rename, delete, workspace
// folder), its stored history with each reply's run steps, and the composer.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Button, CommandView, EmptyState, NotAvailableState } from '../../components';
import { t } from '../../i18n';
import { type JsonRecord } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import { Composer } from './Composer';
import { ConversationHistory } from './ConversationHistory';
import { LiveReply } from './LiveReply';
import { saveMemoriesAfterReply } from './memorySave';
import { NewSessionDialog } from './SessionDialogs';
import { SessionHeader } from './SessionHeader';
import { agentChoices, openSession, readSessions, type SessionView } from './sessionModel';
import { useChatSend } from './useChatSend';
import { useSessionHistory } from './useSessionHistory';
import './ChatPage.css';

function Conversation({ session, onChanged, onDeleted }: { session: SessionView; onChanged: () => void; onDeleted: (id: string) => void }): JSX.Element {
  const history = useSessionHistory(session.id);
  const chat = useChatSend(session.id, history.applyAnswer);
  const shown = 'data' in history.state ? history.state.data?.messages ?? [] : [];
  const canRegenerate = shown.some((message) => message.role === 'user');
  const onSent = (messages: JsonRecord[]) => {
    onChanged();
    void saveMemoriesAfterReply(session.id, messages);
  };
  return (
    <section class="chat-conversation" aria-label={t('chat.conversation')}>
      <SessionHeader session={session} onChanged={onChanged} onDeleted={onDeleted} />
      <ConversationHistory history={history} tail={chat.live ? <LiveReply live={chat.live} /> : undefined} />
      <Composer sessionId={session.id} chat={chat} canRegenerate={canRegenerate} onSent={onSent} />
    </section>
  );
}

function SessionList({ sessions, current, onPick }: { sessions: SessionView[]; current: string | null; onPick: (id: string) => void }): JSX.Element {
  if (sessions.length === 0) return <p class="chat-sessions-empty">{t('chat.noSessions')}</p>;
  return (
    <ul class="chat-session-list" data-testid="chat-session-list">
      {sessions.map((session) => (
        <li key={session.id}>
          <button
            type="button"
            class={session.id === current ? 'chat-session chat-session-on' : 'chat-session'}
            aria-current={session.id === current ? 'true' : undefined}
            data-session-id={session.id}
            onClick={() => onPick(session.id)}
          >
            <span class="chat-session-title">{session.title || t('chat.untitledSession')}</span>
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

export default function ChatPage(): JSX.Element {
  const sessionsCommand = useCommand<unknown>('list_sessions');
  const agentsCommand = useCommand<unknown>('list_agents');
  const [chosen, setChosen] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  // A session just created, shown from the create answer until the list holds it.
  const [pending, setPending] = useState<SessionView | null>(null);
  const shownList = useRef<SessionView[]>([]);

  const state = sessionsCommand.state;
  const listed = 'data' in state && state.data !== undefined ? readSessions(state.data) : [];
  const pendingListed = pending !== null && listed.some((session) => session.id === pending.id);
  const sessions = pending !== null && !pendingListed ? [pending, ...listed] : listed;
  const settled = state.status === 'ready';
  const current = settled ? openSession(chosen, shownList.current, sessions) : chosen ?? sessions[0]?.id ?? null;
  const open = sessions.find((session) => session.id === current) ?? null;

  useEffect(() => {
    if (!settled) return;
    shownList.current = sessions;
    if (pendingListed) setPending(null);
    if (current !== chosen) setChosen(current);
  });

  const onDeleted = (id: string) => {
    setChosen(openSession(id, sessions, sessions.filter((session) => session.id !== id)));
    sessionsCommand.reload();
  };

  const agents = agentChoices(agentsCommand.state.status === 'ready' ? agentsCommand.state.data : null, sessions);

  return (
    <div class="chat-page page-fill">
      <aside class="chat-sessions" aria-label={t('chat.sessions')}>
        <div class="chat-sessions-head">
          <span class="section-title">{t('chat.sessions')}</span>
          <Button
            size="small"
            variant="quiet"
            icon="plus"
            label={t('chat.newSession')}
            disabled={state.status === 'unavailable'}
            onClick={() => setCreating(true)}
            data-testid="chat-new-session"
          />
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
        <Conversation key={open.id} session={open} onChanged={sessionsCommand.reload} onDeleted={onDeleted} />
      ) : (
        <section class="chat-conversation">
          <EmptyState icon="chat" title={t('chat.pickSession')} />
        </section>
      )}
      <NewSessionDialog
        open={creating}
        agents={agents}
        onClose={() => setCreating(false)}
        onCreated={(session: JsonRecord) => {
          setCreating(false);
          const [created] = readSessions([session]);
          if (created) {
            setPending(created);
            setChosen(created.id);
          }
          sessionsCommand.reload();
        }}
      />
    </div>
  );
}
