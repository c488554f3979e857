// What reading aloud may do without being asked. The stored "speech output"
// setting only says that replies can be read (the speaker button shows); a
// reply goes to the online speech service by itself only after the user
// turned automatic reading on, which this page keeps (off for a new install).
// The voice follows the reply's language unless the user picked one: the
// program's default voice speaks Chinese and would garble an English reply.
// Dictation likewise leaves the language to the service unless the user
// chose one: the program's default is Chinese.

import { createStore, type Store } from '../store';

const AUTO_READ_KEY = 'veltrin.readRepliesAloud';
const CHOSEN_VOICE_KEY = 'veltrin.chosenVoice';
const CHOSEN_SPEECH_LANGUAGE_KEY = 'veltrin.chosenSpeechLanguage';

/** The voice the program answers when none was saved. */
export const PROGRAM_DEFAULT_VOICE = 'zh-CN-XiaoxiaoNeural';

/** The dictation language the program answers when none was saved. */
export const PROGRAM_DEFAULT_SPEECH_LANGUAGE = 'zh-CN';

/** A voice per script, for replies read with no voice of the user's choosing. */
export const LANGUAGE_VOICES = {
  zh: 'zh-CN-XiaoxiaoNeural',
  ja: 'ja-JP-NanamiNeural',
  ko: 'ko-KR-SunHiNeural',
  en: 'en-US-AriaNeural',
} as const;

export type SpeechLanguage = keyof typeof LANGUAGE_VOICES;

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(key: string, value: string | null): void {
  try {
    if (value === null) storage()?.removeItem(key);
    else storage()?.setItem(key, value);
  } catch {
    // Without storage the choice lasts for this run of the program only.
  }
}

/** Whether each finished reply of the page is read aloud by itself. */
export const autoReadStore: Store<boolean> = createStore(read(AUTO_READ_KEY) === 'true');

export function setAutoRead(on: boolean): void {
  write(AUTO_READ_KEY, on ? 'true' : null);
  autoReadStore.set(on);
}

/** Remembers the voice the user saved in Settings: that one is theirs, in any language. "" forgets it. */
export function rememberChosenVoice(voice: string): void {
  write(CHOSEN_VOICE_KEY, voice.trim() === '' ? null : voice.trim());
}

/**
 * Whether the stored voice is one the user chose: any voice other than the
 * program's default, or the default once saved on purpose. Otherwise replies
 * are read in a voice of their own language.
 */
export function voiceWasChosen(storedVoice: string): boolean {
  const stored = storedVoice.trim();
  return stored !== '' && (stored !== PROGRAM_DEFAULT_VOICE || read(CHOSEN_VOICE_KEY) === stored);
}

/** The language a text is written in, by its letters; `fallback` when it has none. */
export function speechLanguage(text: string, fallback: SpeechLanguage): SpeechLanguage {
  const kana = text.match(/[\p{Script=Hiragana}\p{Script=Katakana}]/gu)?.length ?? 0;
  const hangul = text.match(/\p{Script=Hangul}/gu)?.length ?? 0;
  const han = text.match(/\p{Script=Han}/gu)?.length ?? 0;
  const latin = text.match(/\p{Script=Latin}/gu)?.length ?? 0;
  if (kana > 0 && kana * 4 >= han) return 'ja';
  if (hangul > 0 && hangul >= han) return 'ko';
  // A Chinese character carries about a word: a few among English terms still make the text Chinese.
  if (han > 0 && han * 5 >= latin) return 'zh';
  if (latin > 0) return 'en';
  return han > 0 ? 'zh' : fallback;
}

/**
 * The voice a text is read with: the stored one when the user chose it (any
 * voice other than the program's default, or the default once saved on
 * purpose), otherwise the voice of the text's language.
 */
export function voiceFor(text: string, storedVoice: string, fallback: SpeechLanguage): string {
  return voiceWasChosen(storedVoice) ? storedVoice.trim() : LANGUAGE_VOICES[speechLanguage(text, fallback)];
}

/** Remembers the dictation language the user saved in Settings; "" forgets it. */
export function rememberChosenSpeechLanguage(language: string): void {
  write(CHOSEN_SPEECH_LANGUAGE_KEY, language.trim() === '' ? null : language.trim());
}

/**
 * The language a recording is transcribed as: the stored one when the user
 * chose it (as for the voice), otherwise none, so the service hears which
 * language is spoken instead of taking English speech for Chinese.
 */
export function chosenSpeechLanguage(storedLanguage: string): string | null {
  const stored = storedLanguage.trim();
  if (stored === '') return null;
  return stored !== PROGRAM_DEFAULT_SPEECH_LANGUAGE || read(CHOSEN_SPEECH_LANGUAGE_KEY) === stored ? stored : null;
}
