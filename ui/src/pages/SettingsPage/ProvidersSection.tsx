// The model providers: the list (active one first) with what each was found
// to accept, and per provider a connection test, the active mark, editing and
// deleting. Keys only ever appear masked.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, CommandView, ConfirmDialog, EmptyState, toast } from '../../components';
import { getLanguage, t, type MessageKey } from '../../i18n';
import { formatTime } from '../../lib/records';
import { shownData, useCommand } from '../../lib/useCommand';
import { failureText } from './failure';
import { ProviderEditor } from './ProviderEditor';
import {
  capabilityBadges,
  draftOf,
  formatContextWindow,
  makeDefaultInput,
  readProviders,
  testSettings,
  type CapabilityValue,
  type FeatureKey,
  type ProviderView,
} from './providerModel';
import { keepTest, keptTestTime } from './providerTests';
import { TestOutcome, type TestState } from './TestOutcome';

const FEATURE_LABELS: Record<FeatureKey, MessageKey> = {
  tools: 'settings.cap.tools',
  vision: 'settings.cap.vision',
  jsonMode: 'settings.cap.jsonMode',
  streaming: 'settings.cap.streaming',
  reasoning: 'settings.cap.reasoning',
};

const STATE_LABELS: Record<CapabilityValue, MessageKey> = {
  supported: 'settings.capState.supported',
  unsupported: 'settings.capState.unsupported',
  unknown: 'settings.capState.unknown',
};

function Capabilities({ provider, tested }: { provider: ProviderView; tested: boolean }): JSX.Element | null {
  const badges = capabilityBadges(provider.capabilities);
  const contextWindow = provider.capabilities.contextWindow;
  if (badges.length === 0 && contextWindow === null) {
    // A test under way or just finished speaks for itself below.
    if (tested) return null;
    const passedAt = keptTestTime(provider.id, provider.updatedAt);
    return (
      <p class="settings-provider-caps settings-muted" data-testid="provider-test-state">
        {passedAt !== null ? t('settings.testedWorks', { time: formatTime(passedAt, getLanguage()) }) : t('settings.notTested')}
      </p>
    );
  }
  return (
    <ul class="settings-provider-caps">
      {contextWindow !== null ? <li class="badge">{t('settings.contextWindow', { tokens: formatContextWindow(contextWindow) })}</li> : null}
      {badges.map(({ key, value }) => {
        const feature = t(FEATURE_LABELS[key]);
        const tone = value === 'supported' ? ' badge-success' : value === 'unsupported' ? ' settings-cap-off' : '';
        return (
          <li key={key} class={`badge${tone}`} title={t(STATE_LABELS[value], { feature })} data-capability={key} data-value={value}>
            {feature}
          </li>
        );
      })}
    </ul>
  );
}

interface RowProps {
  provider: ProviderView;
  count: number;
  test: TestState;
  busy: boolean;
  onTest: () => void;
  onMakeDefault: () => void;
  onEdit: () => void;
  onDelete: () => void;
}

function ProviderRow({ provider, count, test, busy, onTest, onMakeDefault, onEdit, onDelete }: RowProps): JSX.Element {
  const details = [provider.model, provider.baseUrl, provider.maskedKey ? t('settings.keyStored', { key: provider.maskedKey }) : t('settings.keyNone')];
  return (
    <li class="settings-provider" data-provider-id={provider.id} data-testid="provider-row">
      <div class="settings-provider-head">
        <div class="list-main">
          <div class="list-title selectable">
            {provider.name || t('common.untitled')}
            {provider.isDefault ? <span class="badge badge-accent settings-provider-active">{t('settings.providerActive')}</span> : null}
          </div>
          <div class="list-sub selectable">{details.filter(Boolean).join(' · ')}</div>
        </div>
        <div class="settings-provider-actions">
          <Button size="small" icon="refresh" busy={test.status === 'running'} title={t('settings.providerTestHint')} onClick={onTest} data-testid="provider-row-test">
            {t('settings.providerTest')}
          </Button>
          {provider.isDefault ? null : (
            <Button size="small" icon="check" disabled={busy} onClick={onMakeDefault} data-testid="provider-make-default">
              {t('settings.providerMakeDefault')}
            </Button>
          )}
          <Button size="small" onClick={onEdit} data-testid="provider-edit">
            {t('settings.providerEdit')}
          </Button>
          <Button
            size="small"
            variant="quiet"
            icon="trash"
            label={count < 2 ? t('settings.providerLast') : t('settings.providerDelete')}
            disabled={busy || count < 2}
            onClick={onDelete}
            data-testid="provider-delete"
          />
        </div>
      </div>
      <Capabilities provider={provider} tested={test.status !== 'idle'} />
      <TestOutcome state={test} testId="provider-row-outcome" />
    </li>
  );
}

export function ProvidersSection(): JSX.Element {
  // The seeded provider's name follows the interface language: list again when it changes.
  const { state, reload: reloadList } = useCommand<unknown>('list_model_providers', {}, getLanguage());
  const reload = reloadList;
  const [editing, setEditing] = useState<ProviderView | 'new' | null>(null);
  const [deleting, setDeleting] = useState<ProviderView | null>(null);
  const [busy, setBusy] = useState(false);
  const [tests, setTests] = useState<Record<string, TestState>>({});
  const providers = readProviders(shownData(state) ?? []);

  const setTest = (id: string, test: TestState) => setTests((current) => ({ ...current, [id]: test }));

  // Good tests of a row, kept once the list shows the row as the test left it.
  const [passedTests, setPassedTests] = useState<Record<string, number>>({});
  useEffect(() => {
    if (state.status !== 'ready' || Object.keys(passedTests).length === 0) return;
    for (const provider of providers) {
      const at = passedTests[provider.id];
      if (at !== undefined) keepTest(provider.id, provider.updatedAt, at);
    }
    setPassedTests({});
  }, [state]);

  const runTest = async (provider: ProviderView) => {
    setTest(provider.id, { status: 'running' });
    try {
      const message = await invoke<string>('test_model_connection', { settings: testSettings(provider.id, draftOf(provider)) });
      setTest(provider.id, { status: 'ok', text: typeof message === 'string' ? message : t('settings.providerTestOk') });
      setPassedTests((current) => ({ ...current, [provider.id]: Date.now() }));
      reload();
    } catch (reason) {
      setTest(provider.id, { status: 'failed', text: failureText(reason) });
    }
  };

  const act = async (work: () => Promise<unknown>, done: string) => {
    setBusy(true);
    try {
      await work();
      toast.show(done, 'success');
      reload();
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };

  const makeDefault = (provider: ProviderView) =>
    void act(
      () => invoke('update_model_provider', { id: provider.id, input: makeDefaultInput(provider) }),
      t('settings.providerDefaultSet', { name: provider.name }),
    );

  const remove = async (provider: ProviderView) => {
    await act(() => invoke('delete_model_provider', { id: provider.id }), t('settings.providerDeleted'));
    setDeleting(null);
  };

  return (
    <div class="settings-providers">
      <div class="settings-section-head">
        <p class="settings-row-hint">{t('settings.providersHint')}</p>
        <Button
          size="small"
          variant="primary"
          icon="plus"
          disabled={state.status === 'unavailable'}
          onClick={() => setEditing('new')}
          data-testid="provider-add"
        >
          {t('settings.providerAdd')}
        </Button>
      </div>
      <CommandView state={state} onRetry={reload} compact>
        {() =>
          providers.length === 0 ? (
            <EmptyState icon="agents" title={t('settings.providersEmpty')} />
          ) : (
            <ul class="list card" aria-label={t('settings.providers')} data-testid="provider-list">
              {providers.map((provider) => (
                <ProviderRow
                  key={provider.id}
                  provider={provider}
                  count={providers.length}
                  test={tests[provider.id] ?? { status: 'idle' }}
                  busy={busy}
                  onTest={() => void runTest(provider)}
                  onMakeDefault={() => makeDefault(provider)}
                  onEdit={() => setEditing(provider)}
                  onDelete={() => setDeleting(provider)}
                />
              ))}
            </ul>
          )
        }
      </CommandView>
      {editing ? (
        <ProviderEditor
          provider={editing === 'new' ? null : editing}
          existing={providers.length}
          onClose={() => setEditing(null)}
          onChanged={reload}
        />
      ) : null}
      <ConfirmDialog
        open={deleting !== null}
        title={t('settings.providerDeleteTitle')}
        message={t('settings.providerDeleteBody', { name: deleting?.name ?? '' })}
        confirmLabel={t('settings.providerDelete')}
        danger
        busy={busy}
        onConfirm={() => deleting && void remove(deleting)}
        onCancel={() => setDeleting(null)}
      />
    </div>
  );
}
