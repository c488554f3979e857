// Dictation for a component: its phase, the partial text while the local
// recogniser listens, and start / stop / cancel. Leaving the component drops
// a dictation still running.

import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { Dictation, type DictationEngine, type DictationPhase } from './dictation';

export interface DictationControl {
  phase: DictationPhase;
  engine: DictationEngine | null;
  partial: string;
  start: () => Promise<void>;
  /** Resolves with the final text. */
  stop: () => Promise<string>;
  cancel: () => void;
}

export function useDictation(): DictationControl {
  const [phase, setPhase] = useState<DictationPhase>('idle');
  const [engine, setEngine] = useState<DictationEngine | null>(null);
  const [partial, setPartial] = useState('');
  const dictation = useRef<Dictation | null>(null);
  if (dictation.current === null) {
    dictation.current = new Dictation({
      onPhase: (next, used) => {
        setPhase(next);
        setEngine(used);
        if (next === 'starting') setPartial('');
      },
      onPartial: setPartial,
      noMicrophoneText: (error) => t('avatar.dictationNoMicrophone', { error }),
    });
  }
  useEffect(() => () => dictation.current?.cancel(), []);
  const current = dictation.current;
  return {
    phase,
    engine,
    partial,
    start: () => current.start(),
    stop: () => current.stop(),
    cancel: () => current.cancel(),
  };
}
