// The dialog that corrects one chunk: its title and text. The text the import
// stored stays with the chunk, so an edited chunk can be put back.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { AreaField, Button, Dialog, TextField, useDiscardGuard } from '../../components';
import { t } from '../../i18n';
import { chunkInput, chunkProblem, isEdited, readChunk, type ChunkView } from './chunkModel';
import { failureText } from './failure';

interface ChunkEditorProps {
  chunk: ChunkView;
  onClose: () => void;
  onSaved: (chunk: ChunkView) => void;
}

export function ChunkEditor({ chunk, onClose, onSaved }: ChunkEditorProps): JSX.Element {
  const [title, setTitle] = useState(chunk.title);
  const [content, setContent] = useState(chunk.content);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const differs = chunk.originalContent !== '' && content.trim() !== chunk.originalContent.trim();
  const guard = useDiscardGuard(title !== chunk.title || content !== chunk.content);
  const close = () => guard.confirmThen(onClose);

  const save = async (event: Event) => {
    event.preventDefault();
    if (chunkProblem(title, content)) {
      setError(t('knowledge.chunkRequired'));
      return;
    }
    setBusy(true);
    try {
      const saved = readChunk(await invoke<unknown>('update_knowledge_chunk', { id: chunk.id, input: chunkInput(title, content, chunk.enabled) }));
      if (saved) onSaved(saved);
      onClose();
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      open
      title={t('knowledge.chunkEditTitle', { index: chunk.chunkIndex + 1 })}
      onClose={close}
      width="wide"
      footer={
        <>
          <Button onClick={close}>{t('common.cancel')}</Button>
          <Button variant="primary" busy={busy} type="submit" form="knowledge-chunk-form" data-testid="knowledge-chunk-save">
            {t('knowledge.save')}
          </Button>
        </>
      }
    >
      <form id="knowledge-chunk-form" class="form-stack" onSubmit={(event) => void save(event)}>
        <TextField
          label={t('knowledge.chunkTitle')}
          value={title}
          onValue={(value) => {
            setTitle(value);
            setError(null);
          }}
          data-testid="knowledge-chunk-title"
        />
        <AreaField
          label={t('knowledge.chunkText')}
          error={error}
          hint={t('knowledge.chunkTextHint')}
          rows={12}
          value={content}
          onValue={(value) => {
            setContent(value);
            setError(null);
          }}
          data-testid="knowledge-chunk-content"
        />
        {isEdited(chunk) || differs ? (
          <details class="knowledge-original">
            <summary>{t('knowledge.chunkOriginal')}</summary>
            <p class="knowledge-chunk-text selectable">{chunk.originalContent}</p>
            <Button size="small" disabled={!differs} onClick={() => setContent(chunk.originalContent)} data-testid="knowledge-chunk-restore">
              {t('knowledge.chunkRestore')}
            </Button>
          </details>
        ) : null}
      </form>
      {guard.dialog}
    </Dialog>
  );
}
