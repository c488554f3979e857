// The model beside the composer: which provider and model answer, and a list
// of the configured providers with their models to switch both at once. The
// program keeps one answering provider (the default one); picking an entry
// makes its provider the default with that model, its key kept as stored. A
// provider that cannot answer (no key, no model) is listed but not offered.
// An agent with a provider of its own answers with that one whatever is
// picked here, and the chip says so. Adding or editing providers stays in
// Settings.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Button, toast } from '../../components';
import { t } from '../../i18n';
import { canAnswer, modelSetupStore, switchModel, type ProviderChoice } from '../../lib/modelSetup';
import { text, type JsonRecord } from '../../lib/records';
import { useStore } from '../../lib/store';
import { showHidden } from '../../lib/visibleText';
import { ChatIcon } from './ChatIcons';
import { agentProvider } from './modelReadiness';
import { failureText } from './SessionDialogs';

interface ModelSwitchProps {
  /** The open conversation's agent, when known. */
  agent: JsonRecord | null;
  onOpenSettings: () => void;
  disabled: boolean;
}

function ProviderGroup({
  provider,
  activeId,
  activeModel,
  busy,
  onPick,
}: {
  provider: ProviderChoice;
  activeId: string;
  activeModel: string;
  busy: boolean;
  onPick: (provider: ProviderChoice, model: string) => void;
}): JSX.Element {
  const ready = canAnswer(provider);
  const missing = provider.maskedKey.trim() === '' ? t('chat.modelNoKey') : provider.model === '' ? t('chat.modelNoName') : '';
  return (
    <li class="chat-model-group" data-provider-id={provider.id}>
      <div class="chat-model-group-head">
        <span class="chat-model-group-name">{showHidden(provider.name) || t('common.untitled')}</span>
        {missing ? <span class="chat-model-missing">{missing}</span> : null}
      </div>
      <ul class="chat-model-options" role="list">
        {(provider.models.length > 0 ? provider.models : ['']).map((model) => {
          const current = provider.id === activeId && model === activeModel;
          return (
            <li key={model}>
              <button
                type="button"
                class={current ? 'chat-model-option chat-model-option-on' : 'chat-model-option'}
                aria-pressed={current ? 'true' : 'false'}
                disabled={busy || !ready || model === '' || current}
                onClick={() => onPick(provider, model)}
                data-testid="chat-model-option"
                data-model={model}
              >
                <span class="chat-model-check" aria-hidden="true">{current ? '✓' : ''}</span>
                <span class="chat-model-name">{model || t('chat.modelNone')}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </li>
  );
}

export function ModelSwitch({ agent, onOpenSettings, disabled }: ModelSwitchProps): JSX.Element | null {
  const setup = useStore(modelSetupStore);
  const [open, setOpen] = useState(false);
  const [draft, setDraft] = useState('');
  const [busy, setBusy] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const close = (event: MouseEvent) => {
      if (box.current && event.target instanceof Node && !box.current.contains(event.target)) setOpen(false);
    };
    const escape = (event: KeyboardEvent) => event.key === 'Escape' && setOpen(false);
    document.addEventListener('mousedown', close);
    document.addEventListener('keydown', escape);
    return () => {
      document.removeEventListener('mousedown', close);
      document.removeEventListener('keydown', escape);
    };
  }, [open]);

  if (!setup || !setup.active) return null;
  const active = setup.active;
  const activeId = text(active, 'providerId');
  const activeModel = text(active, 'model');
  const activeProvider = setup.providers.find((provider) => provider.id === activeId) ?? null;
  // An agent that names a provider of its own answers with it, whatever the default is.
  const own = agentProvider(agent, setup.providers.map((provider) => ({ id: provider.id, name: provider.name }) as JsonRecord));
  const ownChoice = own ? setup.providers.find((provider) => provider.id === text(own, 'id')) ?? null : null;
  const shownProvider = ownChoice ? ownChoice.name : text(active, 'providerName') || t('chat.modelLegacy');
  const shownModel = ownChoice ? ownChoice.model : activeModel;
  // Nothing set up yet: say so, rather than name a provider that cannot answer.
  const unset = !ownChoice && !canAnswer({ baseUrl: text(active, 'baseUrl'), apiKey: text(active, 'apiKey'), model: activeModel });

  const pick = async (provider: ProviderChoice, model: string) => {
    setBusy(true);
    try {
      await switchModel(provider, model);
      setOpen(false);
      toast.show(t('chat.modelSwitched', { provider: provider.name, model }), 'success');
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="chat-model" ref={box}>
      <button
        type="button"
        class="chat-model-button"
        title={t('chat.modelSwitchHint')}
        aria-expanded={open ? 'true' : 'false'}
        aria-haspopup="dialog"
        disabled={disabled}
        onClick={() => {
          setDraft('');
          setOpen(!open);
        }}
        data-testid="chat-model-switch"
      >
        <ChatIcon name="model" size={14} />
        {unset ? (
          <span class="chat-model-provider">{t('chat.modelNotSet')}</span>
        ) : (
          <>
            <span class="chat-model-provider">{showHidden(shownProvider)}</span>
            <span class="chat-model-name">{shownModel || t('chat.modelNone')}</span>
          </>
        )}
      </button>
      {open ? (
        <div class="chat-model-pop card" role="dialog" aria-label={t('chat.modelChoose')} data-testid="chat-model-pop">
          {ownChoice ? <p class="chat-model-note">{t('chat.modelAgentOwn', { provider: ownChoice.name })}</p> : null}
          {setup.providers.length > 0 ? (
            <ul class="chat-model-groups" role="list">
              {setup.providers.map((provider) => (
                <ProviderGroup key={provider.id} provider={provider} activeId={activeId} activeModel={activeModel} busy={busy} onPick={(p, m) => void pick(p, m)} />
              ))}
            </ul>
          ) : (
            <p class="chat-model-note">{t('chat.modelNoProviders')}</p>
          )}
          {activeProvider && canAnswer(activeProvider) ? (
            <form
              class="chat-model-other"
              onSubmit={(event) => {
                event.preventDefault();
                if (draft.trim() !== '') void pick(activeProvider, draft);
              }}
            >
              <label class="chat-model-label" for="chat-model-input">
                {t('chat.modelOther', { provider: activeProvider.name })}
              </label>
              <div class="chat-model-other-row">
                <input
                  id="chat-model-input"
                  class="input"
                  value={draft}
                  spellcheck={false}
                  placeholder={activeModel}
                  onInput={(event) => setDraft((event.target as HTMLInputElement).value)}
                  data-testid="chat-model-input"
                />
                <Button size="small" type="submit" variant="primary" busy={busy} disabled={draft.trim() === ''} data-testid="chat-model-save">
                  {t('chat.modelUse')}
                </Button>
              </div>
            </form>
          ) : null}
          <div class="chat-model-actions">
            <Button size="small" variant="quiet" icon="settings" onClick={onOpenSettings}>
              {t('chat.modelAllSettings')}
            </Button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
