// Settings: language and appearance, the workspace view, model providers,
// voice, where the data lives, and what this program is.

import type { JSX } from 'preact';
import { CommandView } from '../../components';
import { LanguageSelect, ThemeSwitch } from '../../frame/Header';
import { t } from '../../i18n';
import { text } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import { DataLocationsSection } from './DataLocationsSection';
import { ProvidersSection } from './ProvidersSection';
import { VoiceSettings } from './VoiceSettings';
import { WorkspaceSection } from './WorkspaceSection';
import './SettingsPage.css';

function Section({ id, title, children }: { id: string; title: string; children: JSX.Element | JSX.Element[] }): JSX.Element {
  return (
    <section class="settings-section" aria-labelledby={id}>
      <h2 id={id} class="settings-section-title">{title}</h2>
      {children}
    </section>
  );
}

function Appearance(): JSX.Element {
  return (
    <div class="card settings-rows">
      <div class="settings-row">
        <div>
          <label class="settings-row-title" for="settings-language">{t('settings.language')}</label>
          <p class="settings-row-hint">{t('settings.languageHint')}</p>
        </div>
        <LanguageSelect id="settings-language" />
      </div>
      <div class="settings-row">
        <div>
          <span class="settings-row-title">{t('settings.theme')}</span>
          <p class="settings-row-hint">{t('settings.themeHint')}</p>
        </div>
        <ThemeSwitch />
      </div>
    </div>
  );
}

function About(): JSX.Element {
  const { state, reload } = useCommand<unknown>('app_status');
  return (
    <CommandView state={state} onRetry={reload} compact>
      {(data) => {
        const status = (data && typeof data === 'object' ? data : {}) as Record<string, unknown>;
        const rows: Array<[string, string]> = [
          [t('settings.aboutName'), text(status, 'name')],
          [t('settings.aboutVersion'), text(status, 'version')],
          [t('settings.aboutStorage'), text(status, 'storage')],
          [t('settings.aboutRuntime'), text(status, 'runtime')],
        ];
        return (
          <dl class="card settings-about">
            {rows.map(([label, value]) => (
              <div key={label} class="settings-about-row">
                <dt>{label}</dt>
                <dd class="selectable">{value || '—'}</dd>
              </div>
            ))}
          </dl>
        );
      }}
    </CommandView>
  );
}

export default function SettingsPage(): JSX.Element {
  return (
    <div class="settings-page">
      <Section id="settings-appearance" title={t('settings.appearance')}>
        <Appearance />
      </Section>
      <Section id="settings-workspace" title={t('settings.workspace')}>
        <WorkspaceSection />
      </Section>
      <Section id="settings-providers" title={t('settings.providers')}>
        <ProvidersSection />
      </Section>
      <Section id="settings-voice" title={t('settings.voice')}>
        <VoiceSettings />
      </Section>
      <Section id="settings-data" title={t('settings.data')}>
        <DataLocationsSection />
      </Section>
      <Section id="settings-about" title={t('settings.about')}>
        <About />
      </Section>
    </div>
  );
}
