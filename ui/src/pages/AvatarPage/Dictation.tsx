// Speech input on the avatar page: the shared dictation (local recogniser
// when ready, cloud transcription otherwise) with its partial and final texts
// shown under the mascot.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { Button, toast } from '../../components';
import { t } from '../../i18n';
import { useDictation } from '../../lib/speech/useDictation';

export function Dictation({ onListening }: { onListening: (listening: boolean) => void }): JSX.Element {
  const dictation = useDictation();
  const [final, setFinal] = useState('');
  const listening = dictation.phase === 'listening';
  const busy = dictation.phase === 'starting' || dictation.phase === 'finishing';

  const start = async () => {
    setFinal('');
    try {
      await dictation.start();
      onListening(true);
    } catch (reason) {
      toast.show(String(reason), 'error');
    }
  };

  const stop = async () => {
    onListening(false);
    try {
      setFinal(await dictation.stop());
    } catch (reason) {
      toast.show(String(reason), 'error');
    }
  };

  const shown = listening ? dictation.partial : final;
  return (
    <div class="avatar-dictation" data-testid="avatar-dictation">
      <h2 class="section-title">{t('avatar.dictation')}</h2>
      <p class="page-description">{t('avatar.dictationHint')}</p>
      <Button variant={listening ? 'primary' : 'secondary'} icon={listening ? 'stop' : 'play'} busy={busy} onClick={() => void (listening ? stop() : start())}>
        {listening ? t('avatar.dictationStop') : t('avatar.dictationStart')}
      </Button>
      <p class="avatar-dictation-text selectable" aria-live="polite" data-testid="avatar-dictation-text">
        {shown || (listening ? t('avatar.dictationListening') : t('avatar.dictationEmpty'))}
      </p>
    </div>
  );
}
