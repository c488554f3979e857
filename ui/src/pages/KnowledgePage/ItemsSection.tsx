// Knowledge items: the newest pieces of knowledge the agents can use, typed in
// here or taken from documents, each with where it comes from; typing in a
// new one, correcting one and removing one.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, CommandView, ConfirmDialog, EmptyState, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import { formatTime } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import { failureText } from './failure';
import { ItemEditor } from './ItemEditor';
import { itemOrigin, itemPreview, readItems, type ItemView } from './itemModel';
import { showHidden } from '../../lib/visibleText';

/** Where an item comes from, in words. */
export function originText(provider: string): string {
  const origin = itemOrigin(provider);
  return origin.kind === 'local' ? t('knowledge.originLocal') : t('knowledge.originOutside', { name: origin.name });
}

function ItemRow({ item, busy, onEdit, onDelete }: { item: ItemView; busy: boolean; onEdit: () => void; onDelete: () => void }): JSX.Element {
  const line = [originText(item.provider), item.source, formatTime(item.updatedAt, getLanguage())].filter(Boolean).join(' · ');
  return (
    <li class="knowledge-item" data-testid="knowledge-item" data-item-id={item.id}>
      <div class="stack-item-head knowledge-row-head">
        <div class="list-main">
          <div class="list-title selectable">{showHidden(item.title) || t('common.untitled')}</div>
          <div class="list-sub selectable">{line}</div>
        </div>
        <div class="knowledge-document-actions">
          <Button size="small" variant="quiet" disabled={busy} onClick={onEdit} data-testid="knowledge-item-edit">
            {t('knowledge.itemEdit')}
          </Button>
          <Button size="small" variant="quiet" icon="trash" label={t('knowledge.itemDelete')} disabled={busy} onClick={onDelete} data-testid="knowledge-item-delete" />
        </div>
      </div>
      <p class="knowledge-chunk-text knowledge-chunk-folded selectable">{itemPreview(item.content)}</p>
    </li>
  );
}

export function ItemsSection({ onChanged }: { onChanged: () => void }): JSX.Element {
  const { state, reload } = useCommand<unknown>('list_knowledge');
  const [editing, setEditing] = useState<ItemView | 'new' | null>(null);
  const [deleting, setDeleting] = useState<ItemView | null>(null);
  const [busy, setBusy] = useState(false);

  const changed = () => {
    reload();
    onChanged();
  };

  const remove = async (item: ItemView) => {
    setBusy(true);
    try {
      await invoke('delete_knowledge', { id: item.id });
      toast.show(t('knowledge.itemDeleted'), 'success');
      changed();
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setBusy(false);
      setDeleting(null);
    }
  };

  return (
    <section class="knowledge-section" aria-labelledby="knowledge-items-title" data-testid="knowledge-items">
      <div class="knowledge-section-head">
        <div>
          <h2 id="knowledge-items-title" class="section-title">{t('knowledge.items')}</h2>
          <p class="knowledge-muted">{t('knowledge.itemsHint')}</p>
        </div>
        <Button
          size="small"
          variant="primary"
          icon="plus"
          disabled={state.status === 'unavailable'}
          onClick={() => setEditing('new')}
          data-testid="knowledge-item-add"
        >
          {t('knowledge.itemAdd')}
        </Button>
      </div>
      <CommandView state={state} onRetry={reload} compact>
        {(data) => {
          const items = readItems(data);
          if (items.length === 0) return <EmptyState icon="knowledge" title={t('knowledge.itemsEmpty')} body={t('knowledge.itemsEmptyHint')} />;
          return (
            <ul class="list card" aria-label={t('knowledge.items')} data-testid="knowledge-item-list">
              {items.map((item) => (
                <ItemRow key={item.id} item={item} busy={busy} onEdit={() => setEditing(item)} onDelete={() => setDeleting(item)} />
              ))}
            </ul>
          );
        }}
      </CommandView>
      {editing !== null ? (
        <ItemEditor
          item={editing === 'new' ? null : editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            toast.show(editing === 'new' ? t('knowledge.itemCreated') : t('knowledge.itemSaved'), 'success');
            changed();
          }}
        />
      ) : null}
      <ConfirmDialog
        open={deleting !== null}
        title={t('knowledge.itemDeleteTitle')}
        message={t('knowledge.itemDeleteBody', { title: showHidden(deleting?.title ?? '') })}
        confirmLabel={t('knowledge.itemDelete')}
        danger
        busy={busy}
        onConfirm={() => deleting && void remove(deleting)}
        onCancel={() => setDeleting(null)}
      />
    </section>
  );
}
