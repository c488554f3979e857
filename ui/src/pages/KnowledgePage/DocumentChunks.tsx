// The chunks of one opened document: each with its place in the document,
// its page, its text, whether answers may use it, and its correction or
// removal. A change tells the document list, whose counts and retrieval
// switch follow the chunks.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, CommandView, ConfirmDialog, Switch, toast } from '../../components';
import { t } from '../../i18n';
import { useCommand } from '../../lib/useCommand';
import { ChunkEditor } from './ChunkEditor';
import { chunkInput, isEdited, readChunks, type ChunkView } from './chunkModel';
import { failureText } from './failure';
import type { DocumentView } from './knowledgeModel';
import { showHidden } from '../../lib/visibleText';

/** Texts longer than this start folded to a few lines. */
const FOLD_ABOVE_CHARS = 420;

function ChunkRow({ chunk, busy, onToggle, onEdit, onDelete }: {
  chunk: ChunkView;
  busy: boolean;
  onToggle: (enabled: boolean) => void;
  onEdit: () => void;
  onDelete: () => void;
}): JSX.Element {
  const [unfolded, setUnfolded] = useState(false);
  const long = chunk.content.length > FOLD_ABOVE_CHARS;
  const place = [
    t('knowledge.chunkIndex', { index: chunk.chunkIndex + 1 }),
    chunk.pageNumber !== null ? t('knowledge.chunkPage', { page: chunk.pageNumber }) : '',
  ].filter(Boolean).join(' · ');
  return (
    <li
      class={chunk.enabled ? 'knowledge-chunk' : 'knowledge-chunk knowledge-chunk-off'}
      data-testid="knowledge-chunk"
      data-chunk-id={chunk.id}
      data-chunk-index={chunk.chunkIndex}
    >
      <div class="knowledge-chunk-head">
        <span class="knowledge-chunk-place">{place}</span>
        <span class="knowledge-chunk-title selectable">{showHidden(chunk.title)}</span>
        {isEdited(chunk) ? <span class="badge badge-accent">{t('knowledge.chunkEdited')}</span> : null}
        <span class="knowledge-chunk-actions">
          <Switch
            checked={chunk.enabled}
            disabled={busy}
            onChange={onToggle}
            label={t('knowledge.chunkUse')}
            showLabel
          />
          <Button size="small" variant="quiet" onClick={onEdit} disabled={busy} data-testid="knowledge-chunk-edit">
            {t('knowledge.chunkEdit')}
          </Button>
          <Button
            size="small"
            variant="quiet"
            icon="trash"
            label={t('knowledge.chunkDelete')}
            disabled={busy}
            onClick={onDelete}
            data-testid="knowledge-chunk-delete"
          />
        </span>
      </div>
      <p class={long && !unfolded ? 'knowledge-chunk-text knowledge-chunk-folded selectable' : 'knowledge-chunk-text selectable'}>
        {chunk.content}
      </p>
      {long ? (
        <button type="button" class="knowledge-link" aria-expanded={unfolded ? 'true' : 'false'} onClick={() => setUnfolded(!unfolded)}>
          {unfolded ? t('knowledge.chunkFold') : t('knowledge.chunkUnfold')}
        </button>
      ) : null}
    </li>
  );
}

export function DocumentChunks({ document, onChanged }: { document: DocumentView; onChanged: () => void }): JSX.Element {
  const { state, reload } = useCommand<unknown>('list_knowledge_chunks', { documentId: document.id }, document.id);
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<ChunkView | null>(null);
  const [deleting, setDeleting] = useState<ChunkView | null>(null);

  const changed = () => {
    reload();
    onChanged();
  };

  const toggle = async (chunk: ChunkView, enabled: boolean) => {
    setBusy(true);
    try {
      await invoke('update_knowledge_chunk', { id: chunk.id, input: chunkInput(chunk.title, chunk.content, enabled) });
      changed();
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };

  const remove = async (chunk: ChunkView) => {
    setBusy(true);
    try {
      await invoke('delete_knowledge_chunk', { id: chunk.id });
      toast.show(t('knowledge.chunkDeleted'), 'success');
      changed();
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setBusy(false);
      setDeleting(null);
    }
  };

  return (
    <div class="knowledge-chunks" data-testid="knowledge-chunks">
      <CommandView state={state} onRetry={reload} compact>
        {(data) => {
          const chunks = readChunks(data);
          if (chunks.length === 0) return <p class="knowledge-muted">{t('knowledge.chunksEmpty')}</p>;
          return (
            <ol class="knowledge-chunk-list" aria-label={t('knowledge.chunksOf', { title: document.title || document.fileName })}>
              {chunks.map((chunk) => (
                <ChunkRow
                  key={chunk.id}
                  chunk={chunk}
                  busy={busy}
                  onToggle={(enabled) => void toggle(chunk, enabled)}
                  onEdit={() => setEditing(chunk)}
                  onDelete={() => setDeleting(chunk)}
                />
              ))}
            </ol>
          );
        }}
      </CommandView>
      {editing ? (
        <ChunkEditor
          chunk={editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            toast.show(t('knowledge.chunkSaved'), 'success');
            changed();
          }}
        />
      ) : null}
      <ConfirmDialog
        open={deleting !== null}
        title={t('knowledge.chunkDeleteTitle')}
        message={t('knowledge.chunkDeleteBody', { index: (deleting?.chunkIndex ?? 0) + 1 })}
        confirmLabel={t('knowledge.chunkDelete')}
        danger
        busy={busy}
        onConfirm={() => deleting && void remove(deleting)}
        onCancel={() => setDeleting(null)}
      />
    </div>
  );
}
