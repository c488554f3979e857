// A warning above the page while saved secrets cannot be opened: the key
// file they were sealed under was lost or replaced, and each one named here
// has to be entered again. The program's start-up check says which, in its
// log. The warning can be hidden for this session; it returns at the next
// start until every secret is entered again.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { Button } from '../components';
import { t } from '../i18n';
import { lostSecretLabel, lostSecretsFromCheck, secretCheckQuery, type LostSecret } from './lostSecrets';
import './LostSecretsNotice.css';

export function LostSecretsNotice(): JSX.Element | null {
  const [lost, setLost] = useState<LostSecret[] | 'unnamed'>([]);
  const [hidden, setHidden] = useState(false);

  useEffect(() => {
    let live = true;
    invoke('list_app_logs', { query: secretCheckQuery }).then(
      (entries) => live && setLost(lostSecretsFromCheck(entries)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  if (hidden || (lost !== 'unnamed' && lost.length === 0)) return null;
  const named = lost === 'unnamed' ? [] : lost;
  return (
    <div class="lost-secrets-notice" role="alert">
      <div class="lost-secrets-notice-main">
        <strong>{t('secrets.lost')}</strong>
        <ul class="lost-secrets-notice-list selectable">
          {named.map((secret) => {
            const label = lostSecretLabel(secret);
            return <li key={`${secret.kind}:${secret.id}`}>{t(label.key, label.values)}</li>;
          })}
        </ul>
      </div>
      <Button size="small" variant="quiet" onClick={() => setHidden(true)}>
        {t('secrets.hide')}
      </Button>
    </div>
  );
}
