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
  /** False when the session's agent has no file rights (a folder would not be used); null when unknown. */
  usesWorkspace?: boolean | null;
}

function WorkspaceBar({ session, onChanged, usesWorkspace }: { session: SessionView; onChanged: () => void; usesWorkspace: boolean | null }): JSX.Element {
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

  const change = () =>
    run(async () => {
      const folder = await pickFolder();
      if (folder === null) return;
      await invoke('update_session_workspace_dir', { sessionId: session.id, workspaceDir: folder });
      onChanged();
    });
  const clear = () =>
    run(async () => {
      await invoke('update_session_workspace_dir', { sessionId: session.id, workspaceDir: null });
      onChanged();
    });
  const open = () => run(() => invoke('open_session_workspace_dir', { sessionId: session.id }));

  return (
    <div class="chat-workspace" title={t('chat.workspaceHint')}>
      <span class="chat-workspace-label">{t('chat.workspace')}</span>
      <span
        class={session.workspaceDir ? 'chat-folder-path selectable' : 'chat-folder-path chat-folder-none'}
        data-testid="chat-workspace-path"
      >
        {session.workspaceDir ?? t('chat.workspaceNone')}
      </span>
      <Button
        size="small"
        variant="quiet"
        icon="folder"
        disabled={busy || usesWorkspace === false}
        title={usesWorkspace === false ? t('chat.workspaceNoRights') : undefined}
        onClick={() => void change()}
        data-testid="chat-choose-folder"
      >
        {session.workspaceDir ? t('chat.changeFolder') : t('chat.chooseFolder')}
      </Button>
      {usesWorkspace === false ? <span class="chat-workspace-note">{t('chat.workspaceNoRights')}</span> : null}
      {session.workspaceDir ? (
        <>
          <Button size="small" variant="quiet" disabled={busy} onClick={() => void open()}>
            {t('chat.openFolder')}
          </Button>
          <Button size="small" variant="quiet" disabled={busy} onClick={() => void clear()}>
            {t('chat.clearFolder')}
          </Button>
        </>
      ) : null}
    </div>
  );
}

export function SessionHeader({ session, onChanged, onDeleted, extra, usesWorkspace = null }: SessionHeaderProps): JSX.Element {
  const [renaming, setRenaming] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const title = showHidden(titleLine(session.title)) || t('chat.untitledSession');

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
          {extra}
          <ExportButton session={session} />
          <Button size="small" variant="quiet" onClick={() => setRenaming(true)} data-testid="chat-rename">
            {t('chat.rename')}
          </Button>
          <Button size="small" variant="quiet" icon="trash" label={t('chat.delete')} onClick={() => setConfirming(true)} data-testid="chat-delete" />
        </span>
      </div>
      <WorkspaceBar session={session} onChanged={onChanged} usesWorkspace={usesWorkspace} />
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
