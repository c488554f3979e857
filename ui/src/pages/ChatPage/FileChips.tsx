// The files of a message as chips: name, size and whether their text could be
// read. A file that arrived from a channel can be saved where the user picks.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, toast } from '../../components';
import { t } from '../../i18n';
import { formatSize } from './draftAttachments';
import { failureText } from './SessionDialogs';
import { showHidden } from '../../lib/visibleText';

export interface FileChip {
  id: string;
  fileName: string;
  sizeBytes: number | null;
  /** "parsed", "parsed_truncated", "unsupported", or a channel file's status. */
  status: string;
  error: string;
  /** A channel file whose copy the program still holds. */
  saveable: boolean;
}

/** The parse status a chip shows, or "" when the text was read whole. */
export function chipStatus(file: Pick<FileChip, 'status' | 'error'>): { note: string; warn: boolean } {
  if (file.status === 'parsed_truncated') return { note: t('chat.attachCut'), warn: true };
  if (file.status === 'unsupported' || file.status === 'error' || file.status === 'failed') return { note: t('chat.attachNoText'), warn: true };
  if (file.error.trim() !== '') return { note: t('chat.attachNoText'), warn: true };
  return { note: '', warn: false };
}

function SaveButton({ file }: { file: FileChip }): JSX.Element {
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      const saved = await invoke<unknown>('save_channel_message_attachment', { attachmentId: file.id });
      if (typeof saved === 'string' && saved !== '') toast.show(t('chat.fileSaved', { path: saved }), 'success');
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };
  return <Button size="small" variant="quiet" icon="folder" label={t('chat.fileSave', { name: showHidden(file.fileName) })} busy={busy} onClick={() => void save()} />;
}

export function FileChips({ files }: { files: FileChip[] }): JSX.Element | null {
  if (files.length === 0) return null;
  return (
    <ul class="chat-file-chips" aria-label={t('chat.attachments')} data-testid="chat-file-chips">
      {files.map((file, index) => {
        const { note, warn } = chipStatus(file);
        const size = formatSize(file.sizeBytes);
        return (
          <li key={file.id || index} class={warn ? 'chat-file-chip chat-file-chip-warn' : 'chat-file-chip'} title={file.error || showHidden(file.fileName)}>
            <span class="chat-file-name">{showHidden(file.fileName)}</span>
            {size ? <span class="chat-file-size">{size}</span> : null}
            {note ? <span class="chat-file-note">{note}</span> : null}
            {file.saveable ? <SaveButton file={file} /> : null}
          </li>
        );
      })}
    </ul>
  );
}
