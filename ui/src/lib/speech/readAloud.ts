// Reading replies aloud: the program synthesises the speech (an outside
// service behind "edge_tts_speak") and the page plays it. One reading at a
// time; a new one, or Stop, ends the one before. A reply is read when the
// user presses its speaker button, or by itself only when the user turned
// automatic reading on (see readingChoices.ts), in a voice of its language.

import { errorText, invoke } from '../../bridge';
import { getLanguage } from '../../i18n';
import { onRunFinished } from '../runs/runStore';
import { createStore } from '../store';
import { renderMarkdown } from '../markdown/render';
import { autoReadStore, voiceFor } from './readingChoices';
import { voiceStore } from './voiceSettings';

export type ReadingState = { key: string; phase: 'preparing' | 'speaking' } | null;

export const readingStore = createStore<ReadingState>(null);

/** Longest text sent for one reading; the service must answer within its deadline. */
export const READ_ALOUD_LIMIT = 2000;

let audio: HTMLAudioElement | null = null;
let audioUrl: string | null = null;
let ticket = 0;

function release(): void {
  if (audio) {
    audio.pause();
    audio.src = '';
  }
  if (audioUrl) URL.revokeObjectURL(audioUrl);
  audio = null;
  audioUrl = null;
}

/** What a reply says without its mark-up: code blocks left out, links as their words. */
export function speechText(markdown: string): string {
  let plain = markdown;
  if (typeof DOMParser !== 'undefined') {
    const doc = new DOMParser().parseFromString(renderMarkdown(markdown), 'text/html');
    doc.querySelectorAll('.md-code, .md-image-blocked').forEach((node) => node.remove());
    doc.querySelectorAll('p, li, h1, h2, h3, h4, h5, h6, tr, blockquote').forEach((node) => node.append(' '));
    plain = doc.body.textContent ?? '';
  }
  plain = plain.replace(/\s+/g, ' ').trim();
  if (plain.length <= READ_ALOUD_LIMIT) return plain;
  const cut = plain.slice(0, READ_ALOUD_LIMIT);
  const sentenceEnd = Math.max(cut.lastIndexOf('. '), cut.lastIndexOf('。'), cut.lastIndexOf('! '), cut.lastIndexOf('? '));
  return sentenceEnd > READ_ALOUD_LIMIT / 2 ? cut.slice(0, sentenceEnd + 1) : cut;
}

export function stopReading(): void {
  ticket++;
  release();
  readingStore.set(null);
}

/**
 * Reads `markdown` aloud under `key` (a message or request id, so the page can
 * show which one speaks). Rejects with the error text when the speech could
 * not be made or played.
 */
export async function readAloud(key: string, markdown: string): Promise<void> {
  stopReading();
  const words = speechText(markdown);
  if (words === '') return;
  const mine = ++ticket;
  readingStore.set({ key, phase: 'preparing' });
  try {
    const voice = voiceFor(words, voiceStore.get().ttsVoice, getLanguage());
    const bytes = await invoke<number[]>('edge_tts_speak', { text: words, voice });
    if (mine !== ticket) return;
    audioUrl = URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: 'audio/mpeg' }));
    audio = new Audio(audioUrl);
    audio.addEventListener('ended', () => mine === ticket && stopReading());
    readingStore.set({ key, phase: 'speaking' });
    await audio.play();
  } catch (reason) {
    if (mine === ticket) stopReading();
    throw errorText(reason);
  }
}

let autoReadInstalled = false;

/** Reads each finished reply of the page's own runs when the user asked for that and speech output is on. */
export function installAutoRead(): void {
  if (autoReadInstalled) return;
  autoReadInstalled = true;
  onRunFinished((run) => {
    if (run.origin !== 'page' || run.outcome !== 'success' || !voiceStore.get().ttsEnabled || !autoReadStore.get()) return;
    if (run.speakable.trim() === '') return;
    readAloud(run.requestId, run.speakable).catch((reason: unknown) => console.info('read aloud failed:', reason));
  });
}
