// Settings: language and appearance, the workspace view, model providers,
// voice, where the data lives, and what this program is.

import type { JSX } from 'preact';
import { CommandView } from '../../components';
import { LanguageSelect, ThemeSwitch } from '../../frame/Header';
import { t, type MessageKey } from '../../i18n';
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

/** The database path of the status's storage line ("SQLite: /path"), or the line as it is. */
export function storagePath(storage: string): string {
  return storage.replace(/^SQLite:\s*/, '');
}

const RUNS_HOW: Record<string, MessageKey> = {
  apparmor: 'settings.runsHowAppArmor',
  'sysctl-clone': 'settings.runsHowCloneSwitch',
  'sysctl-max': 'settings.runsHowMaxNamespaces',
};

/** Why the kernel would not make the run's namespaces, by the error it gave. */
const RUNS_WHY: Record<string, MessageKey> = {
  'namespace-limit': 'settings.runsWhyNamespaceLimit',
  refused: 'settings.runsWhyRefused',
  nesting: 'settings.runsWhyNesting',
  'no-memory': 'settings.runsWhyNoMemory',
};

/** Which sandbox the tools' runs get here and, in the fallback, why and what brings namespace mode back. */
function RunsMode(): JSX.Element | null {
  const { state } = useCommand<unknown>('get_run_sandbox');
  if (state.status !== 'ready') return null;
  const runs = (state.data && typeof state.data === 'object' ? state.data : {}) as Record<string, unknown>;
  const mode = text(runs, 'mode');
  if (!mode) return null;
  const missing = text(runs, 'missing');
  const why = RUNS_WHY[text(runs, 'reason')];
  const modeKey: MessageKey =
    mode === 'namespaces' ? 'settings.runsNamespaces' : mode === 'fallback' ? 'settings.runsFallback' : 'settings.runsUnavailable';
  // A known error says more than "nothing refuses them": the setting named
  // by the error is the one to change.
  const how: MessageKey | undefined = RUNS_HOW[text(runs, 'restriction')] ?? (why ? undefined : 'settings.runsHowNone');
  return (
    <div class="settings-about-text" data-testid="settings-runs" data-mode={mode}>
      <p>{t(modeKey)}</p>
      {mode === 'fallback' && why ? <p data-testid="settings-runs-why">{t(why)}</p> : null}
      {mode === 'fallback' && how ? <p>{t(how)}</p> : null}
      {missing && mode !== 'namespaces' ? <p class="settings-row-hint selectable">{missing}</p> : null}
    </div>
  );
}

function About(): JSX.Element {
  const { state, reload } = useCommand<unknown>('app_status');
  return (
    <CommandView state={state} onRetry={reload} compact>
      {(data) => {
        const status = (data && typeof data === 'object' ? data : {}) as Record<string, unknown>;
        const name = text(status, 'name') || t('app.name');
        const version = text(status, 'version');
        const path = storagePath(text(status, 'storage'));
        return (
          <div class="card settings-about" data-testid="settings-about">
            <div class="settings-about-head">
              <img class="settings-about-icon" src="/app-icon.png" alt="" width={40} height={40} />
              <div>
                <p class="settings-about-name">{name}</p>
                {version ? <p class="settings-row-hint selectable">{t('settings.aboutVersion', { version })}</p> : null}
              </div>
            </div>
            <p class="settings-about-text">{t('settings.aboutText', { name })}</p>
            {path ? (
              <p class="settings-about-text">
                {t('settings.aboutData')} <code class="settings-location-path selectable">{path}</code>
              </p>
            ) : null}
            <RunsMode />
          </div>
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
