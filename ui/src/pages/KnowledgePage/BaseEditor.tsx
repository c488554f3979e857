// The form that creates a knowledge base: a name and an optional description.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { AreaField, Button, Dialog, TextField, toast, useDiscardGuard } from '../../components';
import { t } from '../../i18n';
import { failureText } from './failure';
import { readBases } from './knowledgeModel';

interface BaseEditorProps {
  onClose: () => void;
  /** Called with the new base's id once it is stored. */
  onCreated: (id: string) => void;
}

export function BaseEditor({ onClose, onCreated }: BaseEditorProps): JSX.Element {
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const guard = useDiscardGuard(name !== '' || description !== '');
  const close = () => guard.confirmThen(onClose);

  const save = async (event: Event) => {
    event.preventDefault();
    if (name.trim() === '') {
      setError(t('knowledge.baseNameRequired'));
      return;
    }
    setBusy(true);
    try {
      const created = await invoke<unknown>('create_knowledge_base', { input: { name, description } });
      const [base] = readBases([created]);
      toast.show(t('knowledge.baseCreated', { name: base?.name ?? name.trim() }), 'success');
      onCreated(base?.id ?? '');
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
      title={t('knowledge.baseAdd')}
      onClose={close}
      width="narrow"
      footer={
        <>
          <Button onClick={close}>{t('common.cancel')}</Button>
          <Button variant="primary" busy={busy} type="submit" form="knowledge-base-form" data-testid="knowledge-base-save">
            {t('knowledge.baseCreate')}
          </Button>
        </>
      }
    >
      <form id="knowledge-base-form" class="form-stack" onSubmit={(event) => void save(event)}>
        <TextField
          label={t('knowledge.baseName')}
          error={error}
          value={name}
          onValue={(value) => {
            setName(value);
            setError(null);
          }}
          autoFocus
          data-testid="knowledge-base-name"
        />
        <AreaField label={t('knowledge.baseDescription')} rows={3} value={description} onValue={setDescription} />
      </form>
      {guard.dialog}
    </Dialog>
  );
}
