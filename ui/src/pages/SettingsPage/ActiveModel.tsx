// The active model: the endpoint, key, model and temperature that every agent
// without a provider of its own answers with (the active provider's, or the
// older single settings while no provider exists), editable in place.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, CommandView, FormField, TextInput, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import { useCommand } from '../../lib/useCommand';
import { failureText } from './failure';
import {
  modelSettingsInput,
  providerProblems,
  readModelSettings,
  type ActiveModelSettings,
  type FieldProblem,
  type ProviderDraft,
  type ProviderField,
} from './providerModel';

function draftOfSettings(settings: ActiveModelSettings): ProviderDraft {
  return {
    name: settings.providerName,
    baseUrl: settings.baseUrl,
    apiKey: settings.apiKey,
    model: settings.model,
    temperature: String(settings.temperature),
    isDefault: true,
  };
}

function ActiveModelForm({ settings, onSaved }: { settings: ActiveModelSettings; onSaved: () => void }): JSX.Element {
  const initial = draftOfSettings(settings);
  const [draft, setDraft] = useState<ProviderDraft>(initial);
  const [problems, setProblems] = useState<Partial<Record<ProviderField, FieldProblem>>>({});
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const changed = (['baseUrl', 'apiKey', 'model', 'temperature'] as const).some((key) => draft[key] !== initial[key]);

  const update = (change: Partial<ProviderDraft>) => {
    setDraft((current) => ({ ...current, ...change }));
    setError(null);
    setProblems((current) => {
      const next = { ...current };
      for (const key of Object.keys(change)) delete next[key as ProviderField];
      return next;
    });
  };

  const save = async () => {
    // The name is the provider's and is not edited here.
    const found = providerProblems({ ...draft, name: draft.name || '-' }, 'save');
    setProblems(found);
    const input = modelSettingsInput(settings, draft);
    if (Object.keys(found).length > 0 || !input) return;
    setSaving(true);
    try {
      await invoke('save_model_settings', { settings: input });
      toast.show(t('settings.activeSaved'), 'success');
      onSaved();
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setSaving(false);
    }
  };

  const field = (key: 'baseUrl' | 'apiKey' | 'model' | 'temperature', label: string, extra: Record<string, unknown> = {}) => (
    <FormField label={label} error={problems[key] ? t(problems[key] as FieldProblem) : null}>
      {({ id, describedBy }) => (
        <TextInput
          id={id}
          aria-describedby={describedBy}
          invalid={!!problems[key]}
          spellcheck={false}
          value={draft[key]}
          onValue={(value) => update({ [key]: value })}
          data-testid={`active-model-${key}`}
          {...extra}
        />
      )}
    </FormField>
  );

  return (
    <form
      class="card settings-active-model"
      data-testid="active-model"
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      <p class="settings-active-source" data-testid="active-model-provider">
        {settings.providerId ? t('settings.activeFrom', { name: settings.providerName }) : t('settings.activeNoProvider')}
      </p>
      <div class="settings-form-pair">
        {field('baseUrl', t('settings.fieldBaseUrl'), { type: 'url' })}
        {field('apiKey', t('settings.fieldApiKey'), { type: 'password', autoComplete: 'off' })}
      </div>
      <div class="settings-form-pair">
        {field('model', t('settings.fieldModel'))}
        {field('temperature', t('settings.fieldTemperature'), { inputMode: 'decimal' })}
      </div>
      {error ? (
        <p class="settings-error selectable" role="alert" data-testid="active-model-error">
          {error}
        </p>
      ) : null}
      <div class="settings-active-actions">
        <Button onClick={() => update(initial)} disabled={!changed || saving}>
          {t('settings.activeReset')}
        </Button>
        <Button variant="primary" icon="check" type="submit" busy={saving} disabled={!changed} data-testid="active-model-save">
          {t('settings.activeSave')}
        </Button>
      </div>
    </form>
  );
}

/** `version` changes whenever the providers change, so the active settings are read again. */
export function ActiveModel({ version, onSaved }: { version: number; onSaved: () => void }): JSX.Element {
  const { state, reload } = useCommand<unknown>('get_model_settings', {}, `${getLanguage()}:${version}`);
  return (
    <CommandView state={state} onRetry={reload} compact>
      {(data) => {
        const settings = readModelSettings(data);
        // A new answer starts a fresh form.
        return <ActiveModelForm key={JSON.stringify(settings)} settings={settings} onSaved={onSaved} />;
      }}
    </CommandView>
  );
}
