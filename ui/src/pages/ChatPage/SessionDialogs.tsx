// The dialogs of the session list: start a conversation (agent, title,
// workspace folder) and rename one. Each shows the program's error text in
// place and stays open until the command succeeds.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke } from '../../bridge';
import { Button, Dialog, FormField, TextInput } from '../../components';
import { t } from '../../i18n';
import { classifyCommandError } from '../../lib/commandError';
import type { JsonRecord } from '../../lib/records';
import type { AgentChoice } from './sessionModel';

/** The text a failed command leaves in a dialog. */
export function failureText(reason: unknown): string {
  const problem = classifyCommandError(errorText(reason));
  return problem.kind === 'unavailable' ? t('common.notAvailableBody') : problem.text;
}

/** Asks the program for a folder; null when the user cancels. Throws the error text. */
export async function pickFolder(): Promise<string | null> {
  const chosen = await invoke<unknown>('select_workspace_directory', {});
  return typeof chosen === 'string' ? chosen : null;
}

interface NewSessionDialogProps {
  open: boolean;
  agents: AgentChoice[];
  onClose: () => void;
  onCreated: (session: JsonRecord) => void;
}

export function NewSessionDialog({ open, agents, onClose, onCreated }: NewSessionDialogProps): JSX.Element {
  const [agentId, setAgentId] = useState('');
  const [title, setTitle] = useState('');
  const [folder, setFolder] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!open) return;
    setAgentId(agents[0]?.id ?? '');
    setTitle('');
    setFolder(null);
    setError(null);
  }, [open]);

  const choose = async () => {
    setError(null);
    try {
      const picked = await pickFolder();
      if (picked !== null) setFolder(picked);
    } catch (reason) {
      setError(failureText(reason));
    }
  };

  const create = async () => {
    setBusy(true);
    setError(null);
    try {
      const session = await invoke<JsonRecord>('create_session', { agentId, title: title.trim() || null, workspaceDir: folder });
      onCreated(session);
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      open={open}
      title={t('chat.newSession')}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" busy={busy} disabled={agentId === ''} onClick={() => void create()} data-testid="chat-create-confirm">
            {t('chat.create')}
          </Button>
        </>
      }
    >
      <form
        class="chat-dialog-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (agentId !== '') void create();
        }}
      >
        <FormField label={t('chat.agent')} error={agents.length === 0 ? t('chat.noAgents') : null}>
          {({ id, describedBy }) => (
            <select
              id={id}
              class="select chat-agent-select"
              aria-describedby={describedBy}
              value={agentId}
              onChange={(event) => setAgentId((event.currentTarget as HTMLSelectElement).value)}
              data-testid="chat-agent-select"
            >
              {agents.map((agent) => (
                <option key={agent.id} value={agent.id}>
                  {agent.name || agent.id}
                </option>
              ))}
            </select>
          )}
        </FormField>
        <FormField label={t('chat.sessionTitle')} hint={t('chat.sessionTitleHint')}>
          {({ id, describedBy }) => (
            <TextInput id={id} aria-describedby={describedBy} value={title} onValue={setTitle} data-testid="chat-new-title" />
          )}
        </FormField>
        <FormField label={t('chat.workspace')} hint={t('chat.workspaceHint')}>
          {({ id, describedBy }) => (
            <div class="chat-folder-pick" id={id} aria-describedby={describedBy}>
              <span class={folder ? 'chat-folder-path selectable' : 'chat-folder-path chat-folder-none'}>
                {folder ?? t('chat.workspaceNone')}
              </span>
              <Button size="small" icon="folder" onClick={() => void choose()}>
                {folder ? t('chat.changeFolder') : t('chat.chooseFolder')}
              </Button>
              {folder ? (
                <Button size="small" variant="quiet" onClick={() => setFolder(null)}>
                  {t('chat.clearFolder')}
                </Button>
              ) : null}
            </div>
          )}
        </FormField>
        {error ? (
          <p class="field-message field-message-error" role="alert">
            {error}
          </p>
        ) : null}
      </form>
    </Dialog>
  );
}

interface RenameDialogProps {
  open: boolean;
  sessionId: string;
  currentTitle: string;
  onClose: () => void;
  onRenamed: () => void;
}

export function RenameDialog({ open, sessionId, currentTitle, onClose, onRenamed }: RenameDialogProps): JSX.Element {
  const [title, setTitle] = useState(currentTitle);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!open) return;
    setTitle(currentTitle);
    setError(null);
  }, [open, currentTitle]);

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke('rename_session', { sessionId, title });
      onRenamed();
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      open={open}
      title={t('chat.renameTitle')}
      onClose={onClose}
      width="narrow"
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" busy={busy} onClick={() => void save()} data-testid="chat-rename-confirm">
            {t('chat.save')}
          </Button>
        </>
      }
    >
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <FormField label={t('chat.sessionTitle')} error={error}>
          {({ id, describedBy }) => (
            <TextInput
              id={id}
              aria-describedby={describedBy}
              value={title}
              onValue={setTitle}
              invalid={error !== null}
              autoFocus
              data-testid="chat-rename-input"
            />
          )}
        </FormField>
      </form>
    </Dialog>
  );
}
