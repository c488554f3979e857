// Where the data lives: the database file, the skills folder and the knowledge
// files folder, each with what it holds and a button that opens its folder in
// the file manager.

import type { JSX } from 'preact';
import { invoke } from '../../bridge';
import { Button, CommandView, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import { asRecords, text } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import { failureText } from './failure';

export function DataLocationsSection(): JSX.Element {
  // Labels and descriptions come from the program in the interface language.
  const { state, reload } = useCommand<unknown>('get_data_locations', {}, getLanguage());
  const open = async (kind: string) => {
    try {
      await invoke('open_data_location', { kind });
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    }
  };
  return (
    <CommandView state={state} onRetry={reload} compact>
      {(data) => (
        <ul class="list card" aria-label={t('settings.data')} data-testid="data-locations">
          {asRecords(data).map((location) => (
            <li key={text(location, 'kind')} class="list-row settings-location" data-kind={text(location, 'kind')}>
              <div class="list-main">
                <div class="list-title">{text(location, 'label')}</div>
                <p class="settings-location-description">{text(location, 'description')}</p>
                <code class="settings-location-path selectable">{text(location, 'path')}</code>
              </div>
              <Button size="small" icon="folder" onClick={() => void open(text(location, 'kind'))}>
                {t('settings.openLocation')}
              </Button>
            </li>
          ))}
        </ul>
      )}
    </CommandView>
  );
}
