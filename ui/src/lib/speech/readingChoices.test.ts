// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import {
  chosenSpeechLanguage,
  LANGUAGE_VOICES,
  PROGRAM_DEFAULT_SPEECH_LANGUAGE,
  PROGRAM_DEFAULT_VOICE,
  rememberChosenSpeechLanguage,
  rememberChosenVoice,
  speechLanguage,
  voiceFor,
} from './readingChoices';

describe('the voice a reply is read with', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['an English reply in a Chinese interface', 'The build passed; three tests were added.', 'zh', 'en'],
    ['a Chinese reply with English terms', '这个函数使用 TypeScript 的 reduce 来求和。', 'en', 'zh'],
    ['a Japanese reply (kanji and kana)', '今日は良い天気ですね。', 'en', 'ja'],
    ['a Korean reply', '안녕하세요, 반갑습니다.', 'en', 'ko'],
    ['an English reply quoting one Chinese word', 'The word 你好 means hello in Mandarin, used as a greeting everywhere.', 'zh', 'en'],
    ['digits and signs only: the interface language', '42 = 6 × 7', 'zh', 'zh'],
  ] as const)('%s', (_what, text, interfaceLanguage, language) => {
    expect(speechLanguage(text, interfaceLanguage)).toBe(language);
    expect(voiceFor(text, PROGRAM_DEFAULT_VOICE, interfaceLanguage)).toBe(LANGUAGE_VOICES[language]);
  });

  it('keeps a voice the user chose, in any language', () => {
    expect(voiceFor('An English reply.', 'de-DE-KatjaNeural', 'en')).toBe('de-DE-KatjaNeural');
    expect(voiceFor('An English reply.', '  en-GB-SoniaNeural ', 'en')).toBe('en-GB-SoniaNeural');
    // The program's default voice counts as chosen only once the user saved it on purpose.
    expect(voiceFor('An English reply.', PROGRAM_DEFAULT_VOICE, 'en')).toBe(LANGUAGE_VOICES.en);
    rememberChosenVoice(PROGRAM_DEFAULT_VOICE);
    expect(voiceFor('An English reply.', PROGRAM_DEFAULT_VOICE, 'en')).toBe(PROGRAM_DEFAULT_VOICE);
    expect(voiceFor('An English reply.', '', 'en')).toBe(LANGUAGE_VOICES.en);
  });
});

describe('the language a recording is transcribed as', () => {
  beforeEach(() => localStorage.clear());

  it('is left to the service unless the user chose one; the program default counts only once saved on purpose', () => {
    expect(chosenSpeechLanguage(PROGRAM_DEFAULT_SPEECH_LANGUAGE)).toBeNull();
    expect(chosenSpeechLanguage('  ')).toBeNull();
    expect(chosenSpeechLanguage(' en-US ')).toBe('en-US');
    rememberChosenSpeechLanguage(PROGRAM_DEFAULT_SPEECH_LANGUAGE);
    expect(chosenSpeechLanguage(PROGRAM_DEFAULT_SPEECH_LANGUAGE)).toBe('zh-CN');
    rememberChosenSpeechLanguage('');
    expect(chosenSpeechLanguage(PROGRAM_DEFAULT_SPEECH_LANGUAGE)).toBeNull();
  });
});
