// Scheduled tasks: what runs when, how the last run went, and the controls
// to edit, switch, run and delete a task. A finished run (scheduled or
// started here) arrives as "task_run_event" and updates its row and history
// in place.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import { Button, CommandView, ConfirmDialog, EmptyState, PageHeader, Switch, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import { formatTime } from '../../lib/records';
import { agentNamesOf, shownAgentName, useAgentList } from '../../lib/agentNames';
import { useCommand } from '../../lib/useCommand';
import { failureText } from './failure';
import { RunHistory, statusLabel, statusTone, type HistoryState } from './RunHistory';
import { TaskEditor } from './TaskEditor';
import { applyRunEvent, readRun, readRunEvent, readRuns, readTasks, type TaskView } from './taskModel';
import { triggerSummary } from './TriggerEditor';
import { showHidden } from '../../lib/visibleText';
import './TasksPage.css';

interface TaskRowProps {
  task: TaskView;
  history: HistoryState | undefined;
  running: boolean;
  busy: boolean;
  onToggle: (enabled: boolean) => void;
  onRun: () => void;
  onHistory: () => void;
  onEdit: () => void;
  onDelete: () => void;
}

function TaskRow(props: TaskRowProps): JSX.Element {
  const { task, history, running, busy } = props;
  const language = getLanguage();
  const next = formatTime(task.nextRunAt, language);
  const last = formatTime(task.lastRunAt, language);
  const tone = statusTone(task.lastRunStatus);
  const line = [
    triggerSummary(task.triggerType, task.triggerConfigJson),
    task.agentName ?? '',
    task.enabled && next ? t('tasks.nextRun', { time: next }) : '',
    last ? t('tasks.lastRun', { time: last }) : '',
  ].filter(Boolean);
  return (
    <li class="stack-item task-row" data-task-id={task.id} data-testid="task-row">
      <div class="stack-item-head task-row-head">
        <div class="list-main">
          <div class="list-title selectable">
            {showHidden(task.name) || t('common.untitled')}
            {task.lastRunStatus ? (
              <span class={tone ? `badge badge-${tone}` : 'badge'} data-testid="task-last-status">
                {statusLabel(task.lastRunStatus)}
              </span>
            ) : null}
          </div>
          <div class="list-sub" data-testid="task-schedule">
            {line.join(' · ')}
          </div>
        </div>
        <Switch checked={task.enabled} disabled={busy} label={t('tasks.enabledLabel', { name: task.name })} onChange={props.onToggle} />
      </div>
      <div class="stack-item-actions">
        <Button size="small" icon="play" busy={running} disabled={busy || running} onClick={props.onRun} data-testid="task-run-now">
          {t('tasks.runNow')}
        </Button>
        <Button size="small" variant="quiet" aria-expanded={history ? 'true' : 'false'} onClick={props.onHistory} data-testid="task-history">
          {history ? t('tasks.hideHistory') : t('tasks.history')}
        </Button>
        <span class="stack-item-gap" />
        <Button size="small" disabled={busy} onClick={props.onEdit} data-testid="task-edit">
          {t('tasks.edit')}
        </Button>
        <Button
          size="small"
          variant="quiet"
          icon="trash"
          label={t('tasks.delete', { name: task.name })}
          disabled={busy}
          onClick={props.onDelete}
          data-testid="task-delete"
        />
      </div>
      {history ? <RunHistory state={history} /> : null}
    </li>
  );
}

export default function TasksPage(): JSX.Element {
  const { state, reload } = useCommand<unknown>('list_tasks');
  // A task copies its agent's stored name; the agent list names default agents in the interface language.
  const agentNames = agentNamesOf(useAgentList());
  const [tasks, setTasks] = useState<TaskView[]>([]);
  const [histories, setHistories] = useState<Record<string, HistoryState>>({});
  const [running, setRunning] = useState<Record<string, boolean>>({});
  const [editing, setEditing] = useState<TaskView | 'new' | null>(null);
  const [deleting, setDeleting] = useState<TaskView | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (state.status === 'ready') setTasks(readTasks(state.data));
  }, [state]);

  const loadHistory = async (taskId: string) => {
    try {
      const runs = readRuns(await invoke<unknown>('list_task_runs', { taskId }));
      setHistories((current) => (taskId in current ? { ...current, [taskId]: { status: 'ready', runs } } : current));
    } catch (reason) {
      setHistories((current) => (taskId in current ? { ...current, [taskId]: { status: 'failed', text: failureText(reason) } } : current));
    }
  };

  useEffect(
    () =>
      listen('task_run_event', (payload) => {
        const event = readRunEvent(payload);
        if (!event) return;
        setTasks((current) => applyRunEvent(current, event));
        setHistories((current) => {
          const shown = current[event.taskId];
          if (!shown || shown.status !== 'ready') return current;
          const runs = [event.run, ...shown.runs.filter((run) => run.id !== event.run.id)];
          return { ...current, [event.taskId]: { status: 'ready', runs } };
        });
      }),
    [],
  );

  const toggleHistory = (taskId: string) => {
    if (taskId in histories) {
      setHistories(({ [taskId]: _closed, ...rest }) => rest);
      return;
    }
    setHistories((current) => ({ ...current, [taskId]: { status: 'loading' } }));
    void loadHistory(taskId);
  };

  const act = async (work: () => Promise<unknown>, done?: string) => {
    setBusy(true);
    try {
      await work();
      if (done) toast.show(done, 'success');
      reload();
      return true;
    } catch (reason) {
      toast.show(failureText(reason), 'error');
      return false;
    } finally {
      setBusy(false);
    }
  };

  const runNow = async (task: TaskView) => {
    setRunning((current) => ({ ...current, [task.id]: true }));
    try {
      const run = readRun((await invoke<Record<string, unknown>>('run_task_now', { taskId: task.id })) ?? {});
      const failed = run.status === 'failed';
      toast.show(t(failed ? 'tasks.runFailed' : 'tasks.runDone', { name: task.name }), failed ? 'error' : 'success');
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setRunning(({ [task.id]: _done, ...rest }) => rest);
    }
  };

  const remove = async (task: TaskView) => {
    if (await act(() => invoke('delete_task', { taskId: task.id }), t('tasks.deleted', { name: task.name }))) {
      setHistories(({ [task.id]: _gone, ...rest }) => rest);
    }
    setDeleting(null);
  };

  return (
    <div class="tasks-page">
      <PageHeader
        description={t('tasks.description')}
        actions={
          <>
            <Button icon="refresh" onClick={reload}>
              {t('common.refresh')}
            </Button>
            <Button variant="primary" icon="plus" onClick={() => setEditing('new')} data-testid="task-new">
              {t('tasks.new')}
            </Button>
          </>
        }
      />
      <CommandView state={state} onRetry={reload}>
        {() =>
          tasks.length === 0 ? (
            <EmptyState icon="tasks" title={t('tasks.empty')} />
          ) : (
            <ul class="stack-list card" aria-label={t('nav.tasks')}>
              {tasks.map((task) => (
                <TaskRow
                  key={task.id}
                  task={task.agentName === null ? task : { ...task, agentName: shownAgentName(agentNames, task.agentId, task.agentName) }}
                  history={histories[task.id]}
                  running={running[task.id] === true}
                  busy={busy}
                  onToggle={(enabled) => void act(() => invoke('toggle_task', { taskId: task.id, enabled }))}
                  onRun={() => void runNow(task)}
                  onHistory={() => toggleHistory(task.id)}
                  onEdit={() => setEditing(task)}
                  onDelete={() => setDeleting(task)}
                />
              ))}
            </ul>
          )
        }
      </CommandView>
      {editing ? <TaskEditor task={editing === 'new' ? null : editing} onClose={() => setEditing(null)} onSaved={reload} /> : null}
      <ConfirmDialog
        open={deleting !== null}
        danger
        busy={busy}
        title={t('tasks.deleteTitle')}
        message={deleting ? t('tasks.deleteMessage', { name: deleting.name }) : ''}
        confirmLabel={t('tasks.deleteConfirm')}
        onConfirm={() => deleting && void remove(deleting)}
        onCancel={() => setDeleting(null)}
      />
    </div>
  );
}
