// What the chat shows above the composer until a model can answer: what is
// needed, and the provider form itself (the one Settings shows) over the
// chat, so the user is back in a working conversation as soon as the provider
// is saved. The seeded provider is the one filled in, so the first save makes
// it usable. The history stays readable behind it.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { Button } from '../../components';
import { t } from '../../i18n';
import { loadModelSetup, type ModelSetup } from '../../lib/modelSetup';
import { ProviderEditor } from '../SettingsPage/ProviderEditor';
import { readProviders, type ProviderView } from '../SettingsPage/providerModel';
import { ChatIcon } from './ChatIcons';

export function SetupCard({ setup, onOpenSettings }: { setup: ModelSetup; onOpenSettings: () => void }): JSX.Element {
  const [editing, setEditing] = useState<ProviderView | 'new' | null>(null);
  const providers = readProviders(setup.providerList);
  const target = providers.find((provider) => provider.isDefault) ?? providers[0] ?? null;
  return (
    <section class="chat-setup" aria-labelledby="chat-setup-title">
      <div class="chat-setup-card card" data-testid="chat-setup">
        <span class="chat-setup-icon" aria-hidden="true">
          <ChatIcon name="model" size={26} />
        </span>
        <h2 id="chat-setup-title" class="chat-setup-title">
          {t('chat.setupTitle')}
        </h2>
        <p class="chat-setup-body">{t('chat.setupBody')}</p>
        <ol class="chat-setup-steps">
          <li>{t('chat.setupStepAddress')}</li>
          <li>{t('chat.setupStepKey')}</li>
          <li>{t('chat.setupStepModel')}</li>
        </ol>
        <div class="chat-setup-actions">
          <Button variant="primary" icon="settings" onClick={() => setEditing(target ?? 'new')} data-testid="chat-setup-start">
            {t('chat.setupStart')}
          </Button>
          <Button variant="quiet" onClick={onOpenSettings} data-testid="chat-setup-settings">
            {t('chat.openSettings')}
          </Button>
        </div>
      </div>
      {editing ? (
        <ProviderEditor
          provider={editing === 'new' ? null : editing}
          // The seeded provider's name means nothing to someone who never saw it.
          title={t('chat.setupDialogTitle')}
          existing={providers.length}
          onClose={() => setEditing(null)}
          onChanged={() => void loadModelSetup()}
        />
      ) : null}
    </section>
  );
}
