// "Export" in the conversation's head: reads the whole conversation, writes
// it as Markdown and lets the program ask where to save it.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import { conversationMarkdown, exportFileName } from './exportMarkdown';
import { failureText } from './SessionDialogs';
import type { SessionView } from './sessionModel';

export function ExportButton({ session }: { session: SessionView }): JSX.Element {
  const [busy, setBusy] = useState(false);

  const run = async () => {
    setBusy(true);
    try {
      // The whole history, not only the pages the view has loaded.
      const messages = await invoke<unknown>('list_messages', { sessionId: session.id });
      const content = conversationMarkdown(session, messages, getLanguage(), Date.now());
      const saved = await invoke<unknown>('export_markdown_file', { defaultFileName: exportFileName(session.title), content });
      if (typeof saved === 'string') toast.show(t('chat.exported', { path: saved }), 'success');
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };

  return (
    <Button size="small" variant="quiet" busy={busy} title={t('chat.exportHint')} onClick={() => void run()} data-testid="chat-export">
      {t('chat.export')}
    </Button>
  );
}
