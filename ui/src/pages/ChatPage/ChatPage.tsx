// Chat: the sessions on the left; the chosen session's messages, the reply as it
// streams in, and the composer on the right.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke, listen } from '../../bridge';
import { Button, CommandView, EmptyState, ErrorState, LoadingState, NotAvailableState, TextArea, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import { classifyCommandError } from '../../lib/commandError';
import { asRecords, formatTime, num, text, type JsonRecord } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import { applyDelta, readDelta, startStream, type StreamState } from './stream';
import './ChatPage.css';

function newRequestId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `req-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

function Message({ message }: { message: JsonRecord }): JSX.Element {
  const role = text(message, 'role') || 'assistant';
  return (
    <li class={`chat-message chat-message-${role}`}>
      <div class="chat-bubble selectable">{text(message, 'content')}</div>
      <div class="chat-meta">{formatTime(num(message, 'createdAt'), getLanguage())}</div>
    </li>
  );
}

function Conversation({ sessionId }: { sessionId: string }): JSX.Element {
  const payload = useCommand<unknown>('get_initial_session_payload', { sessionId }, sessionId);
  const [messages, setMessages] = useState<JsonRecord[] | null>(null);
  const [draft, setDraft] = useState('');
  const [pendingUser, setPendingUser] = useState<string | null>(null);
  const [stream, setStream] = useState<StreamState | null>(null);
  const endRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (payload.state.status === 'ready') {
      const data = payload.state.data as JsonRecord | null;
      setMessages(asRecords(data?.messages));
    }
  }, [payload.state]);

  useEffect(() => {
    endRef.current?.scrollIntoView({ block: 'end' });
  }, [messages, stream?.text, pendingUser]);

  const running = stream !== null && !stream.done;

  const send = async () => {
    const content = draft.trim();
    if (!content || running) return;
    const requestId = newRequestId();
    setDraft('');
    setPendingUser(content);
    setStream(startStream(requestId));
    // Subscribe before sending so the first piece of the reply is not missed.
    const unlisten = listen('chat_delta', (event) => {
      const delta = readDelta(event);
      if (delta) setStream((current) => (current ? applyDelta(current, delta) : current));
    });
    try {
      const list = await invoke<unknown>('send_message', { sessionId, content, requestId });
      setMessages(asRecords(list));
      setStream(null);
    } catch (reason) {
      const problem = classifyCommandError(errorText(reason));
      const shown = problem.kind === 'unavailable' ? t('common.notAvailableBody') : problem.text;
      setStream((current) => ({ ...(current ?? startStream(requestId)), done: true, error: shown }));
      setDraft((current) => current || content);
    } finally {
      unlisten();
      setPendingUser(null);
    }
  };

  const stop = async () => {
    if (!stream) return;
    try {
      await invoke('cancel_generation', { requestId: stream.requestId });
    } catch (reason) {
      toast.show(errorText(reason), 'error');
    }
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      void send();
    }
  };

  let body: JSX.Element;
  if (payload.state.status === 'unavailable') body = <NotAvailableState command={payload.state.command} />;
  else if (payload.state.status === 'error' && messages === null) body = <ErrorState text={payload.state.text} onRetry={payload.reload} />;
  else if (messages === null) body = <LoadingState />;
  else if (messages.length === 0 && !pendingUser) body = <EmptyState icon="chat" title={t('chat.emptySession')} body={t('chat.emptySessionHint')} />;
  else
    body = (
      <ol class="chat-messages" aria-live="polite">
        {messages.map((message) => (
          <Message key={text(message, 'id')} message={message} />
        ))}
        {pendingUser ? (
          <li class="chat-message chat-message-user">
            <div class="chat-bubble selectable">{pendingUser}</div>
          </li>
        ) : null}
        {stream ? (
          <li class="chat-message chat-message-assistant">
            <div class={stream.error ? 'chat-bubble chat-bubble-error' : 'chat-bubble'}>
              {stream.text || (!stream.error ? <span class="chat-typing" aria-label={t('chat.thinking')} /> : null)}
              {stream.error ? <p class="chat-error">{stream.error}</p> : null}
            </div>
            {stream.status && !stream.done ? <div class="chat-meta">{stream.status}</div> : null}
          </li>
        ) : null}
      </ol>
    );

  return (
    <section class="chat-conversation" aria-label={t('chat.conversation')}>
      <div class="chat-scroll">
        {body}
        <div ref={endRef} />
      </div>
      <form
        class="chat-composer"
        onSubmit={(event) => {
          event.preventDefault();
          void send();
        }}
      >
        <TextArea
          class="chat-input"
          rows={2}
          value={draft}
          onValue={setDraft}
          onKeyDown={onKeyDown}
          placeholder={t('chat.placeholder')}
          aria-label={t('chat.placeholder')}
        />
        {running ? (
          <Button variant="secondary" icon="stop" onClick={() => void stop()}>
            {t('chat.stop')}
          </Button>
        ) : (
          <Button type="submit" variant="primary" icon="send" disabled={draft.trim() === ''}>
            {t('chat.send')}
          </Button>
        )}
      </form>
    </section>
  );
}

export default function ChatPage(): JSX.Element {
  const sessions = useCommand<unknown>('list_sessions');
  const [selected, setSelected] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  const createSession = async () => {
    setCreating(true);
    try {
      const agents = asRecords(await invoke<unknown>('list_agents'));
      const agentId = agents.length > 0 ? text(agents[0], 'id') : '';
      const session = await invoke<JsonRecord>('create_session', { agentId });
      if (session && typeof session === 'object') setSelected(text(session, 'id') || null);
      sessions.reload();
    } catch (reason) {
      const problem = classifyCommandError(errorText(reason));
      toast.show(problem.kind === 'unavailable' ? t('common.notAvailableBody') : problem.text, 'error');
    } finally {
      setCreating(false);
    }
  };

  const list = 'data' in sessions.state ? asRecords(sessions.state.data) : [];
  // A session just created is not in the list until the reload answers.
  const keepSelected = selected !== null && (sessions.state.status === 'loading' || list.some((s) => text(s, 'id') === selected));
  const current = keepSelected ? selected : list.length > 0 ? text(list[0], 'id') : null;

  return (
    <div class="chat-page page-fill">
      <aside class="chat-sessions" aria-label={t('chat.sessions')}>
        <div class="chat-sessions-head">
          <span class="section-title">{t('chat.sessions')}</span>
          <Button size="small" variant="quiet" icon="plus" label={t('chat.newSession')} busy={creating} onClick={() => void createSession()} />
        </div>
        {sessions.state.status === 'unavailable' ? null : (
        <CommandView state={sessions.state} onRetry={sessions.reload}>
          {() =>
            list.length === 0 ? (
              <p class="chat-sessions-empty">{t('chat.noSessions')}</p>
            ) : (
              <ul class="chat-session-list">
                {list.map((session) => {
                  const id = text(session, 'id');
                  return (
                    <li key={id}>
                      <button
                        type="button"
                        class={id === current ? 'chat-session chat-session-on' : 'chat-session'}
                        aria-current={id === current ? 'true' : undefined}
                        onClick={() => setSelected(id)}
                      >
                        <span class="chat-session-title">{text(session, 'title') || t('chat.untitledSession')}</span>
                        <span class="chat-session-sub">{text(session, 'agentName')}</span>
                      </button>
                    </li>
                  );
                })}
              </ul>
            )
          }
        </CommandView>
        )}
      </aside>
      {sessions.state.status === 'unavailable' ? (
        <section class="chat-conversation">
          <NotAvailableState command={sessions.state.command} />
        </section>
      ) : current ? (
        <Conversation key={current} sessionId={current} />
      ) : (
        <section class="chat-conversation">
          <EmptyState icon="chat" title={t('chat.pickSession')} />
        </section>
      )}
    </div>
  );
}
