// Speech input on the avatar page: the microphone is recorded here, sent to
// the local recogniser in small pieces, and its partial and final texts are
// shown under the mascot.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke, listen } from '../../bridge';
import { Button, toast } from '../../components';
import { t } from '../../i18n';
import { audioPiece } from './speechInput';

interface Capture {
  stream: MediaStream;
  context: AudioContext;
  processor: ScriptProcessorNode;
}

async function openMicrophone(onPiece: (samples: Float32Array, rate: number) => void): Promise<Capture> {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1 } });
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  // About a tenth of a second per piece at common rates.
  const processor = context.createScriptProcessor(4096, 1, 1);
  processor.onaudioprocess = (event) => onPiece(new Float32Array(event.inputBuffer.getChannelData(0)), context.sampleRate);
  source.connect(processor);
  processor.connect(context.destination);
  return { stream, context, processor };
}

function closeMicrophone(capture: Capture | null): void {
  if (!capture) return;
  capture.processor.onaudioprocess = null;
  capture.processor.disconnect();
  capture.stream.getTracks().forEach((track) => track.stop());
  void capture.context.close();
}

export function Dictation({ onListening }: { onListening: (listening: boolean) => void }): JSX.Element {
  const [listening, setListening] = useState(false);
  const [busy, setBusy] = useState(false);
  const [text, setText] = useState('');
  const capture = useRef<Capture | null>(null);

  useEffect(() => listen('sherpa_partial', (payload) => {
    const partial = payload && typeof payload === 'object' ? (payload as { text?: unknown }).text : undefined;
    if (typeof partial === 'string' && capture.current) setText(partial);
  }), []);
  useEffect(() => () => {
    if (!capture.current) return;
    closeMicrophone(capture.current);
    capture.current = null;
    void invoke('sherpa_cancel_session').catch(() => undefined);
  }, []);

  const start = async () => {
    setBusy(true);
    setText('');
    try {
      await invoke('sherpa_start_session', { sampleRate: 16000 });
      try {
        capture.current = await openMicrophone((samples, rate) => {
          void invoke('sherpa_add_audio', audioPiece(samples, rate)).catch(() => undefined);
        });
      } catch (reason) {
        await invoke('sherpa_cancel_session');
        throw t('avatar.dictationNoMicrophone', { error: errorText(reason) });
      }
      setListening(true);
      onListening(true);
    } catch (reason) {
      toast.show(errorText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };

  const stop = async () => {
    setBusy(true);
    closeMicrophone(capture.current);
    capture.current = null;
    setListening(false);
    onListening(false);
    try {
      setText(await invoke<string>('sherpa_stop_session'));
    } catch (reason) {
      toast.show(errorText(reason), 'error');
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="avatar-dictation" data-testid="avatar-dictation">
      <h2 class="section-title">{t('avatar.dictation')}</h2>
      <p class="page-description">{t('avatar.dictationHint')}</p>
      <Button variant={listening ? 'primary' : 'secondary'} icon={listening ? 'stop' : 'play'} busy={busy} onClick={() => void (listening ? stop() : start())}>
        {listening ? t('avatar.dictationStop') : t('avatar.dictationStart')}
      </Button>
      <p class="avatar-dictation-text selectable" aria-live="polite" data-testid="avatar-dictation-text">
        {text || (listening ? t('avatar.dictationListening') : t('avatar.dictationEmpty'))}
      </p>
    </div>
  );
}
