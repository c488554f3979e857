// Dictation, one piece for every page that listens: the local recogniser when
// its files are ready (partial text arrives while the user speaks), otherwise
// the active provider's cloud transcription of the whole recording. The
// recording is kept either way, so a local recognition that fails at the end
// still gets its words through the cloud.

import { errorText, invoke, listen } from '../../bridge';
import { closeMicrophone, openMicrophone, type Capture } from './microphone';
import { audioPiece, downsample, joinSamples, TARGET_SAMPLE_RATE, toBase64, wavFile } from './pcm';
import { voiceStore } from './voiceSettings';
import { chosenSpeechLanguage } from './readingChoices';

export type DictationEngine = 'local' | 'cloud';
export type DictationPhase = 'idle' | 'starting' | 'listening' | 'finishing';

/** The local recogniser serves when its runtime and chosen model are ready and the model is not a streaming one. */
export function chooseEngine(status: unknown): DictationEngine {
  if (!status || typeof status !== 'object') return 'cloud';
  const record = status as Record<string, unknown>;
  const tier = typeof record.modelTier === 'string' ? record.modelTier : '';
  const streaming = tier === 'streaming' || tier === 'streaming-hq';
  return record.ready === true && record.runtimeReady !== false && !streaming ? 'local' : 'cloud';
}

export interface DictationCallbacks {
  onPhase: (phase: DictationPhase, engine: DictationEngine | null) => void;
  onPartial: (text: string) => void;
  /** A microphone label for failures, in the interface language. */
  noMicrophoneText: (error: string) => string;
}

/** One dictation from start to its final text. */
export class Dictation {
  private capture: Capture | null = null;
  private pieces: Float32Array[] = [];
  private rate = TARGET_SAMPLE_RATE;
  private engine: DictationEngine | null = null;
  private unlisten: (() => void) | null = null;
  private phase: DictationPhase = 'idle';

  constructor(private readonly callbacks: DictationCallbacks) {}

  get currentPhase(): DictationPhase {
    return this.phase;
  }

  private set(phase: DictationPhase): void {
    this.phase = phase;
    this.callbacks.onPhase(phase, this.engine);
  }

  /** Opens the microphone and starts listening; rejects with the error text. */
  async start(): Promise<void> {
    if (this.phase !== 'idle') return;
    this.set('starting');
    this.pieces = [];
    try {
      this.engine = chooseEngine(await invoke<unknown>('sherpa_get_status', {}).catch(() => null));
      if (this.engine === 'local') {
        await invoke('sherpa_start_session', { sampleRate: TARGET_SAMPLE_RATE });
        this.unlisten = listen('sherpa_partial', (payload) => {
          const partial = payload && typeof payload === 'object' ? (payload as { text?: unknown }).text : undefined;
          if (typeof partial === 'string' && this.phase === 'listening') this.callbacks.onPartial(partial);
        });
      }
      try {
        this.capture = await openMicrophone((samples, rate) => this.take(samples, rate));
      } catch (reason) {
        throw this.callbacks.noMicrophoneText(errorText(reason));
      }
      this.set('listening');
    } catch (reason) {
      this.cancel();
      throw errorText(reason);
    }
  }

  private take(samples: Float32Array, rate: number): void {
    this.rate = Math.min(rate, TARGET_SAMPLE_RATE);
    this.pieces.push(downsample(samples, rate));
    if (this.engine === 'local') void invoke('sherpa_add_audio', audioPiece(samples, rate)).catch(() => undefined);
  }

  private async cloudText(): Promise<string> {
    const voice = voiceStore.get();
    const wav = wavFile(joinSamples(this.pieces), this.rate);
    return invoke<string>('transcribe_audio', {
      audioBase64: toBase64(wav),
      mimeType: 'audio/wav',
      language: chosenSpeechLanguage(voice.sttLang),
      model: voice.sttModel.trim() || null,
    });
  }

  /** Stops listening and resolves with the final text; rejects with the error text. */
  async stop(): Promise<string> {
    if (this.phase !== 'listening') return '';
    closeMicrophone(this.capture);
    this.capture = null;
    this.set('finishing');
    try {
      let final: string;
      if (this.engine === 'local') {
        try {
          final = await invoke<string>('sherpa_stop_session');
        } catch (localFailure) {
          if (this.pieces.length === 0) throw localFailure;
          final = await this.cloudText();
        }
      } else {
        final = await this.cloudText();
      }
      return typeof final === 'string' ? final.trim() : '';
    } catch (reason) {
      throw errorText(reason);
    } finally {
      this.finish();
    }
  }

  /** Drops the recording; nothing is recognised. */
  cancel(): void {
    const wasLocal = this.engine === 'local' && this.phase !== 'idle';
    closeMicrophone(this.capture);
    this.capture = null;
    if (wasLocal) void invoke('sherpa_cancel_session').catch(() => undefined);
    this.finish();
  }

  private finish(): void {
    this.unlisten?.();
    this.unlisten = null;
    this.pieces = [];
    if (this.phase !== 'idle') this.set('idle');
    this.engine = null;
  }
}
