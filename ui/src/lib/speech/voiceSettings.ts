// The voice settings as the conversation uses them: read aloud or not and with
// which voice, dictation language and cloud model, and whether dictated text
// is sent at once. Read from the program when a page that speaks or listens
// opens; the defaults are the program's own.

import { invoke } from '../../bridge';
import { createStore } from '../store';

export interface VoicePreferences {
  ttsEnabled: boolean;
  ttsVoice: string;
  sttEnabled: boolean;
  sttLang: string;
  sttModel: string;
  autoSend: boolean;
}

export const DEFAULT_VOICE: VoicePreferences = {
  ttsEnabled: true,
  ttsVoice: 'zh-CN-XiaoxiaoNeural',
  sttEnabled: true,
  sttLang: 'zh-CN',
  sttModel: 'whisper-1',
  autoSend: true,
};

export const voiceStore = createStore<VoicePreferences>(DEFAULT_VOICE);

export function readVoicePreferences(value: unknown): VoicePreferences {
  const record = value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
  const flag = (key: keyof VoicePreferences) => (typeof record[key] === 'boolean' ? (record[key] as boolean) : (DEFAULT_VOICE[key] as boolean));
  const word = (key: keyof VoicePreferences) => (typeof record[key] === 'string' ? (record[key] as string) : (DEFAULT_VOICE[key] as string));
  return {
    ttsEnabled: flag('ttsEnabled'),
    ttsVoice: word('ttsVoice'),
    sttEnabled: flag('sttEnabled'),
    sttLang: word('sttLang'),
    sttModel: word('sttModel'),
    autoSend: flag('autoSend'),
  };
}

/** Reads the stored settings; a failed read keeps what the store holds. */
export async function loadVoicePreferences(): Promise<void> {
  try {
    voiceStore.set(readVoicePreferences(await invoke<unknown>('get_voice_settings')));
  } catch (reason) {
    console.info('voice settings not read:', reason);
  }
}
