// The bar above every page: the page's name, then the language and theme choices.

import type { JSX } from 'preact';
import { useId } from 'preact/hooks';
import { Icon, type IconName } from '../components/Icon';
import { t } from '../i18n';
import type { LanguageChoice } from '../i18n/language';
import { useStore } from '../lib/store';
import type { ThemeChoice } from '../theme/theme';
import { chooseLanguage, chooseTheme, languageStore, themeStore } from './preferences';

export function LanguageSelect({ id }: { id?: string }): JSX.Element {
  const { choice } = useStore(languageStore);
  return (
    <select
      id={id}
      class="select"
      value={choice ?? 'system'}
      aria-label={id ? undefined : t('header.language')}
      onChange={(event) => void chooseLanguage((event.currentTarget as HTMLSelectElement).value as LanguageChoice)}
    >
      <option value="system">{t('language.system')}</option>
      <option value="zh-CN">简体中文</option>
      <option value="en">English</option>
    </select>
  );
}

const THEME_OPTIONS: Array<{ choice: ThemeChoice; icon: IconName; label: 'theme.system' | 'theme.light' | 'theme.dark' }> = [
  { choice: 'system', icon: 'monitor', label: 'theme.system' },
  { choice: 'light', icon: 'sun', label: 'theme.light' },
  { choice: 'dark', icon: 'moon', label: 'theme.dark' },
];

export function ThemeSwitch(): JSX.Element {
  const { choice } = useStore(themeStore);
  return (
    <div class="segmented" role="group" aria-label={t('header.theme')}>
      {THEME_OPTIONS.map((option) => (
        <button
          key={option.choice}
          type="button"
          class={choice === option.choice ? 'segment segment-on' : 'segment'}
          aria-pressed={choice === option.choice ? 'true' : 'false'}
          aria-label={t(option.label)}
          title={t(option.label)}
          onClick={() => chooseTheme(option.choice)}
        >
          <Icon name={option.icon} size={16} />
        </button>
      ))}
    </div>
  );
}

export function Header({ title }: { title: string }): JSX.Element {
  const languageId = useId();
  return (
    <header class="topbar">
      <h1 class="topbar-title">{title}</h1>
      <div class="topbar-tools">
        <label class="topbar-field" for={languageId}>
          <Icon name="languages" size={16} />
          <span class="visually-hidden">{t('header.language')}</span>
        </label>
        <LanguageSelect id={languageId} />
        <ThemeSwitch />
      </div>
    </header>
  );
}
