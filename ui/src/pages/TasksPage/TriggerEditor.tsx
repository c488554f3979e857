// The trigger part of the task editor: the kind of schedule and the fields
// that kind reads, plus the one-line summary the task list shows.

import type { JSX } from 'preact';
import { DateField, FormField, SelectField, TextField, TextInput } from '../../components';
import { getLanguage, t, type MessageKey } from '../../i18n';
import { formatTime } from '../../lib/records';
import { fromLocalInput, INTERVAL_BOUNDS, runAtParts, TRIGGER_TYPES, triggerOf, triggerProblem, type TriggerDraft, type TriggerType } from './taskModel';

const WEEKDAYS = [1, 2, 3, 4, 5, 6, 7] as const;

function weekdayLabel(day: number): string {
  return t(`tasks.weekday.${Math.min(7, Math.max(1, day))}` as MessageKey);
}

/** "Daily at 09:00", "Every 2 h", "By hand"... for a stored trigger. */
export function triggerSummary(type: string, configJson: string): string {
  const draft = triggerOf(type, configJson);
  const time = draft.time.trim();
  switch (draft.type) {
    case 'daily':
      return t('tasks.summary.daily', { time });
    case 'weekly':
      return t('tasks.summary.weekly', { weekday: weekdayLabel(draft.weekday), time });
    case 'monthly':
      return t('tasks.summary.monthly', { day: draft.day, time });
    case 'once_at': {
      const at = fromLocalInput(draft.runAt);
      return t('tasks.summary.once', { time: formatTime(at, getLanguage()) || '—' });
    }
    case 'interval':
      return draft.unit === 'hours'
        ? t('tasks.summary.intervalHours', { count: draft.every })
        : t('tasks.summary.intervalMinutes', { count: draft.every });
    default:
      return t('tasks.summary.manual');
  }
}

interface TriggerEditorProps {
  trigger: TriggerDraft;
  onChange: (trigger: TriggerDraft) => void;
}

export function TriggerEditor({ trigger, onChange }: TriggerEditorProps): JSX.Element {
  const update = (change: Partial<TriggerDraft>) => onChange({ ...trigger, ...change });
  const problem = triggerProblem(trigger);
  const everyProblem =
    problem === 'tasks.everyInvalid' || problem === 'tasks.everyTooShort' || problem === 'tasks.everyTooLong' ? problem : null;
  const needsTime = trigger.type === 'daily' || trigger.type === 'weekly' || trigger.type === 'monthly';
  return (
    <fieldset class="task-trigger" data-testid="task-trigger">
      <SelectField
        label={t('tasks.fieldTrigger')}
        value={trigger.type}
        onValue={(type) => update({ type: type as TriggerType })}
        options={TRIGGER_TYPES.map((type) => ({ value: type, label: t(`tasks.trigger.${type}` as MessageKey) }))}
        data-testid="task-trigger-type"
      />
      {trigger.type === 'weekly' ? (
        <SelectField
          label={t('tasks.fieldWeekday')}
          value={String(trigger.weekday)}
          onValue={(value) => update({ weekday: Number(value) })}
          options={WEEKDAYS.map((day) => ({ value: String(day), label: weekdayLabel(day) }))}
          data-testid="task-weekday"
        />
      ) : null}
      {trigger.type === 'monthly' ? (
        <TextField
          label={t('tasks.fieldDay')}
          hint={t('tasks.fieldDayHint')}
          type="number"
          min={1}
          max={31}
          value={String(trigger.day)}
          onValue={(value) => update({ day: Math.min(31, Math.max(1, Math.trunc(Number(value)) || 1)) })}
          data-testid="task-day"
        />
      ) : null}
      {needsTime ? (
        <TextField
          label={t('tasks.fieldTime')}
          error={problem === 'tasks.timeInvalid' ? t(problem) : null}
          placeholder="09:00"
          value={trigger.time}
          onValue={(time) => update({ time })}
          data-testid="task-time"
        />
      ) : null}
      {trigger.type === 'once_at' ? (
        <FormField label={t('tasks.fieldRunAt')} error={problem === 'tasks.runAtMissing' ? t(problem) : null}>
          {({ id, describedBy }) => {
            // Day and time apart: the day from the calendar in the interface
            // language's form, the time as the daily time is written.
            const { day, time } = runAtParts(trigger.runAt);
            return (
              <div class="task-run-at" data-testid="task-run-at">
                <DateField
                  id={id}
                  label={t('tasks.fieldRunAt')}
                  aria-describedby={describedBy}
                  value={day}
                  onValue={(picked) => update({ runAt: `${picked}T${time || '09:00'}` })}
                  data-testid="task-run-at-day"
                />
                <TextInput
                  aria-label={t('tasks.fieldTime')}
                  aria-describedby={describedBy}
                  placeholder="09:00"
                  value={time}
                  onValue={(typed) => update({ runAt: `${day}T${typed}` })}
                  data-testid="task-run-at-time"
                />
              </div>
            );
          }}
        </FormField>
      ) : null}
      {trigger.type === 'interval' ? (
        <FormField
          label={t('tasks.fieldEvery')}
          hint={t('tasks.fieldEveryHint')}
          error={everyProblem ? t(everyProblem) : null}
        >
          {({ id, describedBy }) => (
            <div class="task-every">
              <TextInput
                id={id}
                type="number"
                min={INTERVAL_BOUNDS[trigger.unit].min}
                max={INTERVAL_BOUNDS[trigger.unit].max}
                aria-describedby={describedBy}
                invalid={everyProblem !== null}
                value={String(trigger.every)}
                onValue={(value) => update({ every: Number(value) })}
                data-testid="task-every"
              />
              <select
                class="select"
                aria-label={t('tasks.fieldEvery')}
                value={trigger.unit}
                onChange={(event) => update({ unit: (event.currentTarget as HTMLSelectElement).value === 'hours' ? 'hours' : 'minutes' })}
                data-testid="task-unit"
              >
                <option value="minutes">{t('tasks.unitMinutes')}</option>
                <option value="hours">{t('tasks.unitHours')}</option>
              </select>
            </div>
          )}
        </FormField>
      ) : null}
    </fieldset>
  );
}
