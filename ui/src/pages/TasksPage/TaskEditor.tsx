// The editor of one task (or of a new one) in a dialog: name, kind, agent,
// prompt, the trigger, where the reply goes and whether the schedule is on.
// The program's own error text stays in the editor until the next try.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { AreaField, Dialog, EditorFooter, SelectField, Switch, TextField, toast, useGuardedDraft } from '../../components';
import { t, type MessageKey } from '../../i18n';
import { asRecords, text } from '../../lib/records';
import { firstCreatedAgent, useAgentList } from '../../lib/agentNames';
import { useCommand } from '../../lib/useCommand';
import { failureText } from './failure';
import { draftOf, draftReady, newDraft, TASK_TYPES, taskInput, type TaskDraft, type TaskView } from './taskModel';
import { TriggerEditor } from './TriggerEditor';
import { shownTitle } from '../ChatPage/welcome';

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
  const { draft, setDraft, guard, close } = useGuardedDraft<TaskDraft>(() => (task ? draftOf(task) : newDraft()), onClose);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const agentList = loaded(useAgentList().state);
  const agents = choices(agentList, 'name');
  const firstAgent = firstCreatedAgent(agentList);
  const sessions = choices(loaded(useCommand<unknown>('list_sessions').state), 'title').map((choice) => ({ ...choice, label: shownTitle(choice.label) }));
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

  const choose = (empty: string, options: Choice[], value: string) => [
    { value: '', label: empty },
    ...options.map((option) => ({ value: option.id, label: option.label })),
    // A stored choice that is gone still shows, as its id.
    ...(value !== '' && !options.some((option) => option.id === value) ? [{ value, label: value }] : []),
  ];

  return (
    <Dialog
      open
      width="wide"
      title={task ? t('tasks.editTitle', { name: task.name }) : t('tasks.addTitle')}
      onClose={close}
      footer={
        <EditorFooter
          onCancel={close}
          saveLabel={task ? t('tasks.save') : t('tasks.create')}
          busy={saving}
          disabled={!ready}
          onSave={() => void save()}
          testId="task-save"
        />
      }
    >
      <form
        class="form-stack"
        data-testid="task-editor"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <div class="field-row">
          <TextField label={t('tasks.fieldName')} value={draft.name} onValue={(name) => update({ name })} data-testid="task-name" />
          <SelectField
            label={t('tasks.fieldType')}
            value={draft.taskType}
            onValue={(taskType) => update({ taskType })}
            options={TASK_TYPES.map((type) => ({ value: type, label: t(`tasks.type.${type}` as MessageKey) }))}
            data-testid="task-type"
          />
        </div>
        <TextField label={t('tasks.fieldDescription')} value={draft.description} onValue={(description) => update({ description })} />
        <AreaField
          label={t('tasks.fieldPrompt')}
          hint={t('tasks.fieldPromptHint')}
          rows={4}
          value={draft.prompt}
          onValue={(prompt) => update({ prompt })}
          data-testid="task-prompt"
        />
        <TriggerEditor trigger={draft.trigger} onChange={(trigger) => update({ trigger })} />
        <div class="field-row">
          <SelectField
            label={t('tasks.fieldAgent')}
            value={draft.agentId}
            onValue={(agentId) => update({ agentId })}
            options={choose(firstAgent ? t('tasks.agentDefaultNamed', { name: firstAgent.name || t('common.untitled') }) : t('tasks.agentDefault'), agents, draft.agentId)}
            data-testid="task-agent"
          />
          <SelectField
            label={t('tasks.fieldTarget')}
            value={draft.targetSessionId}
            onValue={(targetSessionId) => update({ targetSessionId })}
            options={choose(t('tasks.targetNew'), sessions, draft.targetSessionId)}
            data-testid="task-target"
          />
        </div>
        <Switch
          checked={draft.noticeOnly}
          showLabel
          label={t('tasks.fieldNoticeOnly')}
          onChange={(noticeOnly) => update({ noticeOnly })}
        />
        <Switch checked={draft.enabled} showLabel label={t('tasks.fieldEnabled')} onChange={(enabled) => update({ enabled })} />
        {error ? (
          <p class="form-error selectable" role="alert" data-testid="task-editor-error">
            {error}
          </p>
        ) : null}
        <button type="submit" hidden />
      </form>
      {guard.dialog}
    </Dialog>
  );
}
