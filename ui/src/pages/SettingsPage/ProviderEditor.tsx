// The editor of one model provider (or of a new one) in a dialog: name,
// endpoint, key, model, temperature and the active mark, with a connection
// test of the values as they stand. The form is checked before anything is
// sent and the fields at fault are marked; a mark, and the program's last
// error, go as soon as the input changes.

import type { JSX } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, Dialog, EditorFooter, revealField, SecretField, Switch, TextField, toast, useGuardedDraft } from '../../components';
import { t } from '../../i18n';
import type { JsonRecord } from '../../lib/records';
import { failureText } from './failure';
import {
  draftOf,
  firstProblemField,
  keepsStoredKey,
  newDraft,
  providerInput,
  providerProblems,
  testSettings,
  type FieldProblem,
  type ProviderDraft,
  type ProviderField,
  type ProviderView,
} from './providerModel';
import { keepTestAfterSave, testedValues } from './providerTests';
import { TestOutcome, type TestState } from './TestOutcome';

interface ProviderEditorProps {
  /** The provider to edit; null for a new one. */
  provider: ProviderView | null;
  /** The dialog's title when the usual one ("Edit …", "New model provider") does not fit. */
  title?: string;
  existing: number;
  onClose: () => void;
  /** After a save, and after a test that stored new capabilities. */
  onChanged: () => void;
}

type Problems = Partial<Record<ProviderField, FieldProblem>>;

function KeyField({
  draft,
  provider,
  problem,
  onKey,
}: {
  draft: ProviderDraft;
  provider: ProviderView | null;
  problem: FieldProblem | undefined;
  onKey: (key: string) => void;
}): JSX.Element {
  const stored = keepsStoredKey(draft, provider);
  return (
    <SecretField
      name="apiKey"
      label={t('settings.fieldApiKey')}
      hint={stored ? t('settings.fieldApiKeyStoredHint') : t('settings.fieldApiKeyHint')}
      error={problem ? t(problem) : null}
      showLabel={t('settings.keyShow')}
      hideLabel={t('settings.keyHide')}
      value={draft.apiKey}
      // A stored key is replaced as a whole: the first key press starts a new key.
      onFocus={(event) => stored && (event.currentTarget as HTMLInputElement).select()}
      onValue={onKey}
      data-testid="provider-key"
      toggleTestId="provider-key-toggle"
    />
  );
}

export function ProviderEditor({ provider, title, existing, onClose, onChanged }: ProviderEditorProps): JSX.Element {
  const { draft, setDraft, guard, close } = useGuardedDraft<ProviderDraft>(() => (provider ? draftOf(provider) : newDraft(existing)), onClose);
  const form = useRef<HTMLFormElement>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [test, setTest] = useState<TestState>({ status: 'idle' });
  // The values of the last good test, kept with the provider once they are saved.
  const [passed, setPassed] = useState<{ values: string; at: number } | null>(null);
  const [problems, setProblems] = useState<Problems>({});

  const update = (change: Partial<ProviderDraft>) => {
    setDraft((current) => ({ ...current, ...change }));
    setTest({ status: 'idle' });
    setError(null);
    setProblems((current) => {
      const next = { ...current };
      for (const key of Object.keys(change)) delete next[key as ProviderField];
      return next;
    });
  };

  /** Marks what is wrong for `purpose` and moves to the first such field; true when nothing is. */
  const check = (purpose: 'save' | 'test'): boolean => {
    const found = providerProblems(draft, purpose);
    setProblems(found);
    const first = firstProblemField(found);
    if (first) revealField(form.current, first);
    return first === null;
  };

  const fieldError = (field: ProviderField) => (problems[field] ? t(problems[field] as FieldProblem) : null);

  const save = async () => {
    if (!check('save')) return;
    const input = providerInput(draft);
    if (!input) return;
    setSaving(true);
    setError(null);
    try {
      const saved = provider
        ? await invoke<JsonRecord>('update_model_provider', { id: provider.id, input })
        : await invoke<JsonRecord>('create_model_provider', { input });
      if (saved && typeof saved === 'object') keepTestAfterSave(saved, testedValues(draft), passed);
      toast.show(provider ? t('settings.providerSaved') : t('settings.providerCreated'), 'success');
      onChanged();
      onClose();
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setSaving(false);
    }
  };

  const runTest = async () => {
    if (!check('test')) return;
    setTest({ status: 'running' });
    try {
      const values = testedValues(draft);
      const message = await invoke<string>('test_model_connection', { settings: testSettings(provider?.id ?? null, draft) });
      setTest({ status: 'ok', text: typeof message === 'string' ? message : t('settings.providerTestOk') });
      setPassed({ values, at: Date.now() });
      if (provider) onChanged();
    } catch (reason) {
      setTest({ status: 'failed', text: failureText(reason) });
    }
  };

  return (
    <Dialog
      open
      title={title ?? (provider ? t('settings.providerEditTitle', { name: provider.name }) : t('settings.providerAddTitle'))}
      onClose={close}
      footer={
        <>
          <Button icon="refresh" busy={test.status === 'running'} title={t('settings.providerTestHint')} onClick={() => void runTest()} data-testid="provider-test">
            {t('settings.providerTest')}
          </Button>
          <span class="dialog-footer-gap" />
          <EditorFooter
            onCancel={close}
            saveLabel={provider ? t('settings.providerSave') : t('settings.providerCreate')}
            busy={saving}
            onSave={() => void save()}
            testId="provider-save"
          />
        </>
      }
    >
      <form
        ref={form}
        class="form-stack"
        data-testid="provider-editor"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <TextField
          name="name"
          label={t('settings.fieldName')}
          error={fieldError('name')}
          value={draft.name}
          onValue={(name) => update({ name })}
          data-testid="provider-name"
        />
        <TextField
          name="baseUrl"
          label={t('settings.fieldBaseUrl')}
          hint={t('settings.fieldBaseUrlHint')}
          error={fieldError('baseUrl')}
          type="url"
          spellcheck={false}
          value={draft.baseUrl}
          onValue={(baseUrl) => update({ baseUrl })}
          data-testid="provider-base-url"
        />
        <KeyField draft={draft} provider={provider} problem={problems.apiKey} onKey={(apiKey) => update({ apiKey })} />
        <div class="field-row">
          <TextField
            name="model"
            fieldClass="field-wide"
            label={t('settings.fieldModel')}
            error={fieldError('model')}
            spellcheck={false}
            value={draft.model}
            onValue={(model) => update({ model })}
            data-testid="provider-model"
          />
          <TextField
            name="temperature"
            label={t('settings.fieldTemperature')}
            hint={t('settings.fieldTemperatureHint')}
            error={fieldError('temperature')}
            inputMode="decimal"
            value={draft.temperature}
            onValue={(temperature) => update({ temperature })}
            data-testid="provider-temperature"
          />
        </div>
        <div class="settings-row settings-row-plain">
          <span class="settings-row-title">{t('settings.fieldDefault')}</span>
          <Switch checked={draft.isDefault} label={t('settings.fieldDefault')} onChange={(isDefault) => update({ isDefault })} id="provider-default" />
        </div>
        {/* Enter in a field saves. */}
        <button type="submit" hidden />
        {error ? (
          <p class="form-error selectable" role="alert" data-testid="provider-error">
            {error}
          </p>
        ) : null}
        <p class="field-message" data-testid="provider-test-hint">{t('settings.providerTestHint')}</p>
        <TestOutcome state={test} testId="provider-test-outcome" />
      </form>
      {guard.dialog}
    </Dialog>
  );
}
