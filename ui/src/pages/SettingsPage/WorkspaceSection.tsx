// How the workspace looks: the run view mode and the three layout flags, each
// stored by the program as soon as it changes. The flags are the frame's: the
// rail and its advanced group follow a switch here at once, and a click on the
// rail shows here.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { CommandView, Switch, toast } from '../../components';
import { adoptProgramLayout, layoutStore, runViewModeStore, saveLayout } from '../../frame/preferences';
import { t, type MessageKey } from '../../i18n';
import { useStore } from '../../lib/store';
import { useCommand } from '../../lib/useCommand';
import { failureText } from './failure';
import { LAYOUT_KEYS, readLayout, readRunViewMode, type LayoutKey, type RunViewMode } from './layoutModel';

const LAYOUT_LABELS: Record<LayoutKey, MessageKey> = {
  railCollapsed: 'settings.layoutRail',
  advancedNavExpanded: 'settings.layoutAdvancedNav',
  runProgressCollapsed: 'settings.layoutRunProgress',
};

function saveFailed(reason: unknown): void {
  toast.show(t('settings.saveFailed', { error: failureText(reason) }), 'error');
}

function RunView({ initial }: { initial: RunViewMode }): JSX.Element {
  const [mode, setMode] = useState<RunViewMode>(initial);
  useEffect(() => runViewModeStore.set(initial), [initial]);
  const choose = async (next: RunViewMode) => {
    const before = mode;
    setMode(next);
    try {
      const stored = readRunViewMode(await invoke<unknown>('save_run_view_mode', { mode: next }));
      setMode(stored);
      runViewModeStore.set(stored);
    } catch (reason) {
      setMode(before);
      saveFailed(reason);
    }
  };
  const options: Array<[RunViewMode, MessageKey]> = [
    ['normal', 'settings.runViewNormal'],
    ['expert', 'settings.runViewExpert'],
  ];
  return (
    <div class="settings-row">
      <div>
        <span class="settings-row-title">{t('settings.runViewMode')}</span>
        <p class="settings-row-hint">{t('settings.runViewModeHint')}</p>
      </div>
      <div class="segmented" role="group" aria-label={t('settings.runViewMode')} data-testid="run-view-mode">
        {options.map(([value, label]) => (
          <button
            key={value}
            type="button"
            class={mode === value ? 'segment segment-on settings-segment-text' : 'segment settings-segment-text'}
            aria-pressed={mode === value ? 'true' : 'false'}
            data-mode={value}
            onClick={() => mode !== value && void choose(value)}
          >
            {t(label)}
          </button>
        ))}
      </div>
    </div>
  );
}

function Layout({ answered }: { answered: unknown }): JSX.Element {
  const { flags } = useStore(layoutStore);
  // What the program answered here is the stored truth, also for the rail.
  useEffect(() => adoptProgramLayout(readLayout(answered)), [answered]);
  const toggle = async (key: LayoutKey, on: boolean) => {
    try {
      await saveLayout({ ...layoutStore.get().flags, [key]: on });
    } catch (reason) {
      saveFailed(reason);
    }
  };
  return (
    <>
      {LAYOUT_KEYS.map((key) => (
        <div key={key} class="settings-row">
          <span class="settings-row-title">{t(LAYOUT_LABELS[key])}</span>
          <Switch checked={flags[key]} label={t(LAYOUT_LABELS[key])} onChange={(on) => void toggle(key, on)} id={`settings-layout-${key}`} />
        </div>
      ))}
    </>
  );
}

export function WorkspaceSection(): JSX.Element {
  const mode = useCommand<unknown>('get_run_view_mode');
  const layout = useCommand<unknown>('get_ui_preferences');
  return (
    <div class="card settings-rows">
      <CommandView state={mode.state} onRetry={mode.reload} compact>
        {(data) => <RunView initial={readRunViewMode(data)} />}
      </CommandView>
      <CommandView state={layout.state} onRetry={layout.reload} compact>
        {(data) => <Layout answered={data} />}
      </CommandView>
    </div>
  );
}
