// Voice: speech output and its voice, speech input with its language, cloud
// model and automatic sending, and the local speech recogniser with its
// model tiers, download progress and disk use.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import { Button, CommandView, Switch, TextInput, toast } from '../../components';
import { getLanguage, t, type MessageKey } from '../../i18n';
import {
  autoReadStore,
  chosenSpeechLanguage,
  LANGUAGE_VOICES,
  PROGRAM_DEFAULT_SPEECH_LANGUAGE,
  PROGRAM_DEFAULT_VOICE,
  rememberChosenSpeechLanguage,
  rememberChosenVoice,
  setAutoRead,
  voiceWasChosen,
} from '../../lib/speech/readingChoices';
import { useCommand } from '../../lib/useCommand';
import { failureText } from './failure';
import {
  formatBytes,
  progressPercent,
  readProgress,
  readSherpaStatus,
  readVoiceSettings,
  SHERPA_TIERS,
  tierIsStreaming,
  type DownloadProgress,
  type SherpaStatusRecord,
  type VoiceSettingsRecord,
} from './voiceModel';

const TIER_LABELS: Record<string, MessageKey> = {
  lite: 'settings.voiceTierLite',
  standard: 'settings.voiceTierStandard',
  streaming: 'settings.voiceTierStreaming',
  'streaming-hq': 'settings.voiceTierStreamingHq',
};

function failed(reason: unknown): void {
  toast.show(failureText(reason), 'error');
}

async function playAudio(bytes: number[]): Promise<void> {
  const url = URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: 'audio/mpeg' }));
  const audio = new Audio(url);
  audio.addEventListener('ended', () => URL.revokeObjectURL(url));
  await audio.play();
}

function Row({ title, hint, children }: { title: string; hint?: string; children: JSX.Element }): JSX.Element {
  return (
    <div class="settings-row">
      <div>
        <span class="settings-row-title">{title}</span>
        {hint ? <p class="settings-row-hint">{hint}</p> : null}
      </div>
      {children}
    </div>
  );
}

/**
 * The settings as the form shows them: a voice or dictation language the
 * user never chose is shown as none (replies are then read in a voice of
 * their own language, and speech is heard in whatever language it is in),
 * not as the program's stored defaults, which are Chinese.
 */
function formOf(settings: VoiceSettingsRecord): VoiceSettingsRecord {
  return {
    ...settings,
    ttsVoice: voiceWasChosen(settings.ttsVoice) ? settings.ttsVoice : '',
    sttLang: chosenSpeechLanguage(settings.sttLang) ?? '',
  };
}

function SettingsForm({ initial }: { initial: VoiceSettingsRecord }): JSX.Element {
  const [draft, setDraft] = useState(() => formOf(initial));
  // Kept by the page, saved with the rest of the form.
  const [autoRead, setAutoReadDraft] = useState(autoReadStore.get());
  const [saving, setSaving] = useState(false);
  const [speaking, setSpeaking] = useState(false);
  const set = <K extends keyof VoiceSettingsRecord>(key: K, value: VoiceSettingsRecord[K]) =>
    setDraft((previous) => ({ ...previous, [key]: value }));

  const save = async () => {
    setSaving(true);
    try {
      const voice = draft.ttsVoice.trim();
      const language = draft.sttLang.trim();
      // None is stored as the program's default; only what is written here counts as chosen.
      const settings = { ...draft, ttsVoice: voice || PROGRAM_DEFAULT_VOICE, sttLang: language || PROGRAM_DEFAULT_SPEECH_LANGUAGE };
      const saved = readVoiceSettings(await invoke<unknown>('save_voice_settings', { settings }));
      rememberChosenVoice(voice === '' ? '' : saved.ttsVoice);
      rememberChosenSpeechLanguage(language === '' ? '' : saved.sttLang);
      setDraft(formOf(saved));
      setAutoRead(autoRead && saved.ttsEnabled);
      toast.show(t('settings.voiceSaved'));
    } catch (reason) {
      failed(reason);
    } finally {
      setSaving(false);
    }
  };
  const tryVoice = async () => {
    setSpeaking(true);
    try {
      const voice = draft.ttsVoice.trim() || LANGUAGE_VOICES[getLanguage() === 'zh' ? 'zh' : 'en'];
      await playAudio(await invoke<number[]>('edge_tts_speak', { text: t('settings.voiceSample'), voice }));
    } catch (reason) {
      failed(reason);
    } finally {
      setSpeaking(false);
    }
  };
  const microphoneHint = async () => {
    try {
      toast.show(await invoke<string>('open_microphone_settings'));
    } catch (reason) {
      failed(reason);
    }
  };

  return (
    <div class="card settings-rows" data-testid="voice-settings">
      <Row title={t('settings.voiceTts')} hint={t('settings.voiceTtsHint')}>
        <Switch checked={draft.ttsEnabled} onChange={(on) => set('ttsEnabled', on)} label={t('settings.voiceTts')} />
      </Row>
      <Row title={t('settings.voiceAutoRead')} hint={t('settings.voiceAutoReadHint')}>
        <Switch
          checked={autoRead && draft.ttsEnabled}
          disabled={!draft.ttsEnabled}
          onChange={setAutoReadDraft}
          label={t('settings.voiceAutoRead')}
          id="voice-auto-read"
        />
      </Row>
      <Row title={t('settings.voiceVoice')} hint={t('settings.voiceVoiceHint')}>
        <div class="settings-inline">
          <TextInput
            value={draft.ttsVoice}
            placeholder={t('settings.voiceAutomatic')}
            onValue={(value) => set('ttsVoice', value)}
            aria-label={t('settings.voiceVoice')}
            data-testid="voice-name"
          />
          <Button size="small" icon="play" busy={speaking} onClick={() => void tryVoice()}>
            {t('settings.voiceTry')}
          </Button>
        </div>
      </Row>
      <Row title={t('settings.voiceStt')} hint={t('settings.voiceSttHint')}>
        <Switch checked={draft.sttEnabled} onChange={(on) => set('sttEnabled', on)} label={t('settings.voiceStt')} />
      </Row>
      <Row title={t('settings.voiceLanguage')} hint={t('settings.voiceLanguageHint')}>
        <TextInput
          value={draft.sttLang}
          placeholder={t('settings.voiceLanguageAutomatic')}
          onValue={(value) => set('sttLang', value)}
          aria-label={t('settings.voiceLanguage')}
          data-testid="voice-language"
        />
      </Row>
      <Row title={t('settings.voiceCloudModel')} hint={t('settings.voiceCloudModelHint')}>
        <TextInput value={draft.sttModel} onValue={(value) => set('sttModel', value)} aria-label={t('settings.voiceCloudModel')} />
      </Row>
      <Row title={t('settings.voiceAutoSend')}>
        <Switch checked={draft.autoSend} onChange={(on) => set('autoSend', on)} label={t('settings.voiceAutoSend')} />
      </Row>
      <div class="settings-row">
        <Button size="small" icon="info" onClick={() => void microphoneHint()}>
          {t('settings.voiceMicrophone')}
        </Button>
        <Button variant="primary" icon="check" busy={saving} onClick={() => void save()} data-testid="voice-save">
          {t('settings.voiceSave')}
        </Button>
      </div>
    </div>
  );
}

function LocalRecognizer({ initial, onReload }: { initial: SherpaStatusRecord; onReload: () => void }): JSX.Element {
  const [status, setStatus] = useState(initial);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => setStatus(initial), [initial]);
  useEffect(() => listen('sherpa_download_progress', (payload) => setProgress(readProgress(payload))), []);
  // The stored markers say "ready"; the warm-up also finds the model and the
  // recogniser on disk, so the state shown is the one dictation will meet.
  useEffect(() => {
    if (!initial.ready) return;
    invoke<unknown>('sherpa_warmup').then(
      (value) => setStatus((shown) => ({ ...readSherpaStatus(value), diskBytes: shown.diskBytes })),
      () => undefined,
    );
  }, [initial]);

  const run = async (name: 'sherpa_set_model_tier' | 'sherpa_download_model' | 'sherpa_delete_model' | 'sherpa_delete_all', args: Record<string, unknown> = {}) => {
    setBusy(true);
    try {
      setStatus(readSherpaStatus(await invoke<unknown>(name, args)));
    } catch (reason) {
      failed(reason);
      onReload();
    } finally {
      setBusy(false);
      setProgress(null);
    }
  };
  const cancel = async () => {
    try {
      await invoke('sherpa_cancel_download');
    } catch (reason) {
      failed(reason);
    }
  };
  const percent = progress ? progressPercent(progress) : null;
  const downloading = busy && progress !== null;

  return (
    <div class="card settings-rows" data-testid="voice-recognizer">
      <Row title={t('settings.voiceTier')} hint={tierIsStreaming(status.modelTier) ? t('settings.voiceTierStreamingNote') : undefined}>
        <select
          class="input"
          value={status.modelTier}
          disabled={busy}
          aria-label={t('settings.voiceTier')}
          onChange={(event) => void run('sherpa_set_model_tier', { tier: (event.currentTarget as HTMLSelectElement).value })}
        >
          {SHERPA_TIERS.map((tier) => (
            <option key={tier} value={tier}>
              {t(TIER_LABELS[tier])}
            </option>
          ))}
        </select>
      </Row>
      <Row title={t('settings.voiceRecognizerState')} hint={t('settings.voiceDiskUse', { size: formatBytes(status.diskBytes) })}>
        <span data-testid="voice-recognizer-state">
          {status.error ?? (status.ready ? t('settings.voiceReady') : status.runtimeReady ? t('settings.voiceModelMissing') : t('settings.voiceNotDownloaded'))}
        </span>
      </Row>
      {status.runtimeSha256 || status.modelSha256 ? (
        <Row title={t('settings.voiceRecordedDigest')} hint={t('settings.voiceRecordedDigestHint')}>
          <span class="settings-digest" data-testid="voice-recorded-digest">
            {status.runtimeSha256 ? <code>{t('settings.voiceDigestRuntime', { sha: status.runtimeSha256 })}</code> : null}
            {status.modelSha256 ? <code>{t('settings.voiceDigestModel', { sha: status.modelSha256 })}</code> : null}
          </span>
        </Row>
      ) : null}
      {downloading ? (
        <div class="settings-row" data-testid="voice-download-progress">
          <div>
            <span class="settings-row-title">{t(progress.phase === 'runtime' ? 'settings.voicePhaseRuntime' : 'settings.voicePhaseModel')}</span>
            <p class="settings-row-hint">{progress.message ?? `${formatBytes(progress.bytesDone)}${percent === null ? '' : ` · ${percent}%`}`}</p>
          </div>
          <progress max={100} value={percent ?? undefined} />
          <Button size="small" icon="close" onClick={() => void cancel()}>
            {t('settings.voiceCancel')}
          </Button>
        </div>
      ) : null}
      <div class="settings-row">
        <Button variant="primary" icon="refresh" busy={busy} disabled={status.ready} onClick={() => void run('sherpa_download_model', { tier: status.modelTier })}>
          {t('settings.voiceDownload')}
        </Button>
        <Button size="small" icon="trash" disabled={busy} onClick={() => void run('sherpa_delete_model', { tier: status.modelTier })}>
          {t('settings.voiceDeleteModel')}
        </Button>
        <Button size="small" icon="trash" disabled={busy} onClick={() => void run('sherpa_delete_all')}>
          {t('settings.voiceDeleteAll')}
        </Button>
      </div>
    </div>
  );
}

export function VoiceSettings(): JSX.Element {
  const settings = useCommand<unknown>('get_voice_settings');
  const status = useCommand<unknown>('sherpa_get_status', { includeDiskBytes: true });
  return (
    <div class="settings-voice">
      <CommandView state={settings.state} onRetry={settings.reload} compact>
        {(data) => <SettingsForm initial={readVoiceSettings(data)} />}
      </CommandView>
      <CommandView state={status.state} onRetry={status.reload} compact>
        {(data) => <LocalRecognizer initial={readSherpaStatus(data)} onReload={status.reload} />}
      </CommandView>
    </div>
  );
}
