// The dialog that types in a knowledge item, or corrects one. A new item is
// kept in the default knowledge base as a document of its own; its source is
// set once, when it is created.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { AreaField, Dialog, EditorFooter, TextField, useGuardedDraft } from '../../components';
import { t } from '../../i18n';
import { failureText } from './failure';
import { draftOfItem, EMPTY_ITEM, itemProblem, readOneItem, type ItemDraft, type ItemView } from './itemModel';

interface ItemEditorProps {
  /** The item to correct; null types in a new one. */
  item: ItemView | null;
  onClose: () => void;
  onSaved: (item: ItemView | null) => void;
}

export function ItemEditor({ item, onClose, onSaved }: ItemEditorProps): JSX.Element {
  const { draft, setDraft, guard, close } = useGuardedDraft<ItemDraft>(() => (item ? draftOfItem(item) : { ...EMPTY_ITEM }), onClose);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const update = (change: Partial<ItemDraft>) => {
    setDraft((current) => ({ ...current, ...change }));
    setError(null);
  };

  const save = async (event: Event) => {
    event.preventDefault();
    if (itemProblem(draft)) {
      setError(t('knowledge.itemRequired'));
      return;
    }
    setBusy(true);
    try {
      const answer = item
        ? await invoke<unknown>('update_knowledge', { id: item.id, input: draft })
        : await invoke<unknown>('create_knowledge', { input: draft });
      onSaved(readOneItem(answer));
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
      title={item ? t('knowledge.itemEditTitle') : t('knowledge.itemAdd')}
      onClose={close}
      width="wide"
      footer={
        <EditorFooter
          onCancel={close}
          saveLabel={item ? t('knowledge.save') : t('knowledge.itemCreate')}
          busy={busy}
          form="knowledge-item-form"
          testId="knowledge-item-save"
        />
      }
    >
      <form id="knowledge-item-form" class="form-stack" onSubmit={(event) => void save(event)}>
        <TextField
          label={t('knowledge.itemTitle')}
          value={draft.title}
          onValue={(title) => update({ title })}
          autoFocus
          data-testid="knowledge-item-title"
        />
        <AreaField
          label={t('knowledge.itemContent')}
          error={error}
          rows={10}
          value={draft.content}
          onValue={(content) => update({ content })}
          data-testid="knowledge-item-content"
        />
        <TextField
          label={t('knowledge.itemSource')}
          hint={item ? t('knowledge.itemSourceKept') : t('knowledge.itemSourceHint')}
          value={draft.source}
          readOnly={item !== null}
          onValue={(source) => update({ source })}
          data-testid="knowledge-item-source"
        />
      </form>
      {guard.dialog}
    </Dialog>
  );
}
