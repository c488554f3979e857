// The knowledge bases: a list to choose from (the default one first), with
// counts, creation of a new base and deletion of any but the default.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, CommandView, ConfirmDialog, EmptyState, toast } from '../../components';
import { t } from '../../i18n';
import type { CommandState } from '../../lib/useCommand';
import { BaseEditor } from './BaseEditor';
import { failureText } from './failure';
import type { BaseView } from './knowledgeModel';
import { showHidden } from '../../lib/visibleText';

interface BasesPanelProps {
  state: CommandState<unknown>;
  bases: BaseView[];
  selected: string | null;
  onSelect: (id: string) => void;
  onChanged: () => void;
  onRetry: () => void;
}

export function BasesPanel({ state, bases, selected, onSelect, onChanged, onRetry }: BasesPanelProps): JSX.Element {
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState<BaseView | null>(null);
  const [busy, setBusy] = useState(false);

  const remove = async (base: BaseView) => {
    setBusy(true);
    try {
      await invoke('delete_knowledge_base', { id: base.id });
      toast.show(t('knowledge.baseDeleted'), 'success');
      onChanged();
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setBusy(false);
      setDeleting(null);
    }
  };

  return (
    <section class="knowledge-bases" aria-labelledby="knowledge-bases-title">
      <div class="knowledge-section-head">
        <h2 id="knowledge-bases-title" class="section-title">{t('knowledge.bases')}</h2>
        <Button
          size="small"
          icon="plus"
          label={t('knowledge.baseAdd')}
          disabled={state.status === 'unavailable'}
          onClick={() => setCreating(true)}
          data-testid="knowledge-base-add"
        />
      </div>
      <CommandView state={state} onRetry={onRetry} compact>
        {() =>
          bases.length === 0 ? (
            <EmptyState icon="knowledge" title={t('knowledge.basesEmpty')} />
          ) : (
            <ul class="list card knowledge-base-list" aria-label={t('knowledge.bases')} data-testid="knowledge-base-list">
              {bases.map((base) => (
                <li
                  key={base.id}
                  class={base.id === selected ? 'knowledge-base knowledge-base-selected' : 'knowledge-base'}
                  data-base-id={base.id}
                >
                  <button
                    type="button"
                    class="knowledge-base-pick"
                    aria-pressed={base.id === selected ? 'true' : 'false'}
                    onClick={() => onSelect(base.id)}
                  >
                    <span class="list-title">{showHidden(base.name) || t('common.untitled')}</span>
                    <span class="list-sub">
                      {t('knowledge.baseCounts', { documents: base.documentCount, chunks: base.chunkCount })}
                    </span>
                  </button>
                  {base.isDefault ? (
                    <span class="badge" title={t('knowledge.baseDefaultKept')}>
                      {t('knowledge.baseDefault')}
                    </span>
                  ) : (
                    <Button
                      size="small"
                      variant="quiet"
                      icon="trash"
                      label={t('knowledge.baseDelete')}
                      disabled={busy}
                      onClick={() => setDeleting(base)}
                      data-testid="knowledge-base-delete"
                    />
                  )}
                </li>
              ))}
            </ul>
          )
        }
      </CommandView>
      {creating ? (
        <BaseEditor
          onClose={() => setCreating(false)}
          onCreated={(id) => {
            if (id) onSelect(id);
            onChanged();
          }}
        />
      ) : null}
      <ConfirmDialog
        open={deleting !== null}
        title={t('knowledge.baseDeleteTitle')}
        message={t('knowledge.baseDeleteBody', { name: deleting?.name ?? '', documents: deleting?.documentCount ?? 0 })}
        confirmLabel={t('knowledge.baseDelete')}
        danger
        busy={busy}
        onConfirm={() => deleting && void remove(deleting)}
        onCancel={() => setDeleting(null)}
      />
    </section>
  );
}
