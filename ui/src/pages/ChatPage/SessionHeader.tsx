// The head of an open conversation: its title, agent and channel, the rename
// and delete actions, and the workspace folder with choose, open and clear.

import type { ComponentChildren, JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, ConfirmDialog, toast } from '../../components';
import { t } from '../../i18n';
import { ExportButton } from './ExportButton';
import { failureText, pickFolder, RenameDialog } from './SessionDialogs';
import { titleLine, type SessionView } from './sessionModel';
import { showHidden } from '../../lib/visibleText';

interface SessionHeaderProps {
  session: SessionView;
  /** Called after any change the list must show (rename, folder). */
  onChanged: () => void;
  onDeleted: (sessionId: string) => void;
  /** More controls at the end of the head row. */
  extra?: ComponentChildren;
  /**
   * False when the session's agent has no file rights (a folder would not be
   * used, so none is offered); null when unknown.
   */
  usesWorkspace?: boolean | null;
}

/** Choosing, opening and clearing the conversation's folder; failures become notices. */
function useWorkspaceActions(session: SessionView, onChanged: () => void) {
  const [busy, setBusy] = useState(false);

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };

  return {
    busy,
    change: () =>
      void run(async () => {
        const folder = await pickFolder();
        if (folder === null) return;
        await invoke('update_session_workspace_dir', { sessionId: session.id, workspaceDir: folder });
        onChanged();
      }),
    clear: () =>
      void run(async () => {
        await invoke('update_session_workspace_dir', { sessionId: session.id, workspaceDir: null });
        onChanged();
      }),
    open: () => void run(() => invoke('open_session_workspace_dir', { sessionId: session.id })),
  };
}

type WorkspaceActions = ReturnType<typeof useWorkspaceActions>;

/** The folder row, shown only once the conversation has a folder: its path, change, open and clear. */
function WorkspaceBar({ session, actions, usesWorkspace }: { session: SessionView; actions: WorkspaceActions; usesWorkspace: boolean | null }): JSX.Element {
  return (
    <div class="chat-workspace" title={t('chat.workspaceHint')}>
      <span class="chat-workspace-label">{t('chat.workspace')}</span>
      <span class="chat-folder-path selectable" data-testid="chat-workspace-path">
        {session.workspaceDir}
      </span>
      {usesWorkspace === false ? <span class="chat-workspace-note">{t('chat.workspaceNoRights')}</span> : null}
      <Button size="small" variant="quiet" icon="folder" disabled={actions.busy || usesWorkspace === false} onClick={actions.change} data-testid="chat-choose-folder">
        {t('chat.changeFolder')}
      </Button>
      <Button size="small" variant="quiet" disabled={actions.busy} onClick={actions.open}>
        {t('chat.openFolder')}
      </Button>
      <Button size="small" variant="quiet" disabled={actions.busy} onClick={actions.clear}>
        {t('chat.clearFolder')}
      </Button>
    </div>
  );
}

export function SessionHeader({ session, onChanged, onDeleted, extra, usesWorkspace = null }: SessionHeaderProps): JSX.Element {
  const [renaming, setRenaming] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const title = showHidden(titleLine(session.title)) || t('chat.untitledSession');
  const folder = useWorkspaceActions(session, onChanged);

  const remove = async () => {
    setDeleting(true);
    try {
      await invoke('delete_session', { sessionId: session.id });
      setConfirming(false);
      onDeleted(session.id);
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setDeleting(false);
    }
  };

  return (
    <header class="chat-head">
      <div class="chat-head-row">
        <h2 class="chat-head-title selectable" data-testid="chat-open-title">
          {title}
        </h2>
        {session.agentName ? <span class="badge">{session.agentName}</span> : null}
        {session.channel ? (
          <span class="badge badge-accent">{t('chat.channelBadge', { channel: session.channel.channelName })}</span>
        ) : null}
        <span class="chat-head-actions">
          {session.workspaceDir === null && usesWorkspace !== false ? (
            <Button
              size="small"
              variant="quiet"
              icon="folder"
              busy={folder.busy}
              title={t('chat.workspaceHint')}
              onClick={folder.change}
              data-testid="chat-choose-folder"
            >
              {t('chat.chooseFolder')}
            </Button>
          ) : null}
          {extra}
          <ExportButton session={session} />
          <Button size="small" variant="quiet" onClick={() => setRenaming(true)} data-testid="chat-rename">
            {t('chat.rename')}
          </Button>
          <Button size="small" variant="quiet" icon="trash" label={t('chat.delete')} onClick={() => setConfirming(true)} data-testid="chat-delete" />
        </span>
      </div>
      {session.workspaceDir !== null ? <WorkspaceBar session={session} actions={folder} usesWorkspace={usesWorkspace} /> : null}
      <RenameDialog
        open={renaming}
        sessionId={session.id}
        currentTitle={session.title}
        onClose={() => setRenaming(false)}
        onRenamed={() => {
          setRenaming(false);
          onChanged();
        }}
      />
      <ConfirmDialog
        open={confirming}
        title={t('chat.deleteTitle')}
        message={t('chat.deleteBody', { title })}
        confirmLabel={t('chat.delete')}
        danger
        busy={deleting}
        onConfirm={() => void remove()}
        onCancel={() => setConfirming(false)}
      />
    </header>
  );
}
