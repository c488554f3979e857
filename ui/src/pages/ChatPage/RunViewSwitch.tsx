// The run view mode, switchable from the conversation's head: "normal" shows
// steps in words, "expert" every step with the program's own details. The
// choice is stored by the program, the same one Settings shows.

import type { JSX } from 'preact';
import { toast } from '../../components';
import { t } from '../../i18n';
import { useStore } from '../../lib/store';
import { chooseRunViewMode, runViewStore, type RunViewMode } from './runView';
import { failureText } from './SessionDialogs';

const OPTIONS: Array<[RunViewMode, 'chat.runViewNormal' | 'chat.runViewExpert']> = [
  ['normal', 'chat.runViewNormal'],
  ['expert', 'chat.runViewExpert'],
];

export function RunViewSwitch(): JSX.Element {
  const view = useStore(runViewStore);
  const choose = (mode: RunViewMode) =>
    chooseRunViewMode(mode).catch((reason: unknown) => toast.show(t('chat.runViewFailed', { error: failureText(reason) }), 'error'));
  return (
    <div class="segmented chat-run-view" role="group" aria-label={t('chat.runView')} title={t('chat.runViewHint')} data-testid="chat-run-view">
      {OPTIONS.map(([mode, label]) => (
        <button
          key={mode}
          type="button"
          class={view.mode === mode ? 'segment segment-on' : 'segment'}
          aria-pressed={view.mode === mode ? 'true' : 'false'}
          data-mode={mode}
          onClick={() => view.mode !== mode && void choose(mode)}
        >
          {t(label)}
        </button>
      ))}
    </div>
  );
}
