// The editor of one task (or of a new one) in a dialog: name, kind, agent,
// prompt, the trigger, where the reply goes and whether the schedule is on.
// The program's own error text stays in the editor until the next try.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, Dialog, FormField, Switch, TextArea, TextInput, toast } from '../../components';
import { t, type MessageKey } from '../../i18n';
import { asRecords, text } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import { failureText } from './failure';
import { draftOf, draftReady, newDraft, TASK_TYPES, taskInput, type TaskDraft, type TaskView } from './taskModel';
import { TriggerEditor } from './TriggerEditor';

interface Choice {
  id: string;
  label: string;
}

function choices(value: unknown, labelKey: string): Choice[] {
  return asRecords(value)
    .map((record) => ({ id: text(record, 'id'), label: text(record, labelKey) || t('common.untitled') }))
    .filter((choice) => choice.id !== '');
}

function loaded(state: { status: string; data?: unknown }): unknown {
  return 'data' in state ? state.data : undefined;
}

interface TaskEditorProps {
  /** The task to edit; null for a new one. */
  task: TaskView | null;
  onClose: () => void;
  onSaved: () => void;
}

export function TaskEditor({ task, onClose, onSaved }: TaskEditorProps): JSX.Element {
  const [draft, setDraft] = useState<TaskDraft>(() => (task ? draftOf(task) : newDraft()));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const agents = choices(loaded(useCommand<unknown>('list_agents').state), 'name');
  const sessions = choices(loaded(useCommand<unknown>('list_sessions').state), 'title');
  const ready = draftReady(draft);

  const update = (change: Partial<TaskDraft>) => setDraft((current) => ({ ...current, ...change }));

  const save = async () => {
    if (!ready) return;
    setSaving(true);
    setError(null);
    try {
      const input = taskInput(draft);
      if (task) await invoke('update_task', { taskId: task.id, input });
      else await invoke('create_task', { input });
      toast.show(task ? t('tasks.saved') : t('tasks.created'), 'success');
      onSaved();
      onClose();
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setSaving(false);
    }
  };

  const select = (value: string, options: Choice[], empty: string, onValue: (value: string) => void, testId: string) => (
    <select class="select" value={value} onChange={(event) => onValue((event.currentTarget as HTMLSelectElement).value)} data-testid={testId}>
      <option value="">{empty}</option>
      {options.map((option) => (
        <option key={option.id} value={option.id}>
          {option.label}
        </option>
      ))}
      {value !== '' && !options.some((option) => option.id === value) ? <option value={value}>{value}</option> : null}
    </select>
  );

  return (
    <Dialog
      open
      width="wide"
      title={task ? t('tasks.editTitle', { name: task.name }) : t('tasks.addTitle')}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" icon="check" busy={saving} disabled={!ready} onClick={() => void save()} data-testid="task-save">
            {task ? t('tasks.save') : t('tasks.create')}
          </Button>
        </>
      }
    >
      <form
        class="task-form"
        data-testid="task-editor"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <div class="task-form-pair">
          <FormField label={t('tasks.fieldName')}>
            {({ id }) => <TextInput id={id} value={draft.name} onValue={(name) => update({ name })} data-testid="task-name" />}
          </FormField>
          <FormField label={t('tasks.fieldType')}>
            {({ id }) => (
              <select
                id={id}
                class="select"
                value={draft.taskType}
                onChange={(event) => update({ taskType: (event.currentTarget as HTMLSelectElement).value })}
                data-testid="task-type"
              >
                {TASK_TYPES.map((type) => (
                  <option key={type} value={type}>
                    {t(`tasks.type.${type}` as MessageKey)}
                  </option>
                ))}
              </select>
            )}
          </FormField>
        </div>
        <FormField label={t('tasks.fieldDescription')}>
          {({ id }) => <TextInput id={id} value={draft.description} onValue={(description) => update({ description })} />}
        </FormField>
        <FormField label={t('tasks.fieldPrompt')} hint={t('tasks.fieldPromptHint')}>
          {({ id, describedBy }) => (
            <TextArea
              id={id}
              rows={4}
              aria-describedby={describedBy}
              value={draft.prompt}
              onValue={(prompt) => update({ prompt })}
              data-testid="task-prompt"
            />
          )}
        </FormField>
        <TriggerEditor trigger={draft.trigger} onChange={(trigger) => update({ trigger })} />
        <div class="task-form-pair">
          <FormField label={t('tasks.fieldAgent')}>
            {() => select(draft.agentId, agents, t('tasks.agentDefault'), (agentId) => update({ agentId }), 'task-agent')}
          </FormField>
          <FormField label={t('tasks.fieldTarget')}>
            {() =>
              select(draft.targetSessionId, sessions, t('tasks.targetNew'), (targetSessionId) => update({ targetSessionId }), 'task-target')
            }
          </FormField>
        </div>
        <Switch
          checked={draft.noticeOnly}
          showLabel
          label={t('tasks.fieldNoticeOnly')}
          onChange={(noticeOnly) => update({ noticeOnly })}
        />
        <Switch checked={draft.enabled} showLabel label={t('tasks.fieldEnabled')} onChange={(enabled) => update({ enabled })} />
        {error ? (
          <p class="task-error selectable" role="alert" data-testid="task-editor-error">
            {error}
          </p>
        ) : null}
        <button type="submit" hidden />
      </form>
    </Dialog>
  );
}
