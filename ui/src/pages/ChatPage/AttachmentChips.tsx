// The composer's attachments: the button that picks files and the chips of
// the drafts waiting to be sent, each with its size, a mark when its text
// could not be read or was cut, and a remove button.

import type { JSX } from 'preact';
import { Button, toast } from '../../components';
import { t } from '../../i18n';
import { formatSize, MAX_DRAFTS, type DraftView } from './draftAttachments';
import { failureText } from './SessionDialogs';
import type { DraftAttachments } from './useDraftAttachments';
import { showHidden } from '../../lib/visibleText';
import './AttachmentChips.css';

export function AttachButton({ attachments, disabled = false }: { attachments: DraftAttachments; disabled?: boolean }): JSX.Element {
  const full = attachments.drafts.length >= MAX_DRAFTS;
  const pick = () => attachments.pick().catch((reason: unknown) => toast.show(failureText(reason), 'error'));
  return (
    <Button
      size="small"
      variant="quiet"
      icon="plus"
      busy={attachments.picking}
      disabled={disabled || full}
      title={full ? t('chat.attachFull', { max: MAX_DRAFTS }) : t('chat.attachHint', { max: MAX_DRAFTS })}
      onClick={() => void pick()}
      data-testid="chat-attach"
    >
      {t('chat.attach')}
    </Button>
  );
}

function chipNote(draft: DraftView): string {
  if (draft.status === 'unsupported') return draft.error || t('chat.attachUnreadable');
  if (draft.status === 'parsed_truncated') return t('chat.attachTruncated');
  return '';
}

function Chip({ draft, attachments }: { draft: DraftView; attachments: DraftAttachments }): JSX.Element {
  const note = chipNote(draft);
  const size = formatSize(draft.sizeBytes);
  const remove = () => attachments.remove(draft.id).catch((reason: unknown) => toast.show(failureText(reason), 'error'));
  return (
    <li class={note ? 'chat-draft chat-draft-warn' : 'chat-draft'} title={note || showHidden(draft.fileName)} data-attachment-id={draft.id}>
      <span class="chat-draft-name">{showHidden(draft.fileName)}</span>
      {size ? <span class="chat-draft-size">{size}</span> : null}
      {note ? <span class="chat-draft-note">{draft.status === 'unsupported' ? t('chat.attachNoText') : t('chat.attachCut')}</span> : null}
      <Button
        size="small"
        variant="quiet"
        icon="close"
        label={t('chat.attachRemove', { name: showHidden(draft.fileName) })}
        busy={attachments.removing.has(draft.id)}
        onClick={() => void remove()}
        data-testid="chat-attachment-remove"
      />
    </li>
  );
}

export function AttachmentChips({ attachments }: { attachments: DraftAttachments }): JSX.Element | null {
  if (attachments.drafts.length === 0) return null;
  return (
    <ul class="chat-drafts" aria-label={t('chat.attachments')} data-testid="chat-drafts">
      {attachments.drafts.map((draft) => (
        <Chip key={draft.id} draft={draft} attachments={attachments} />
      ))}
    </ul>
  );
}
