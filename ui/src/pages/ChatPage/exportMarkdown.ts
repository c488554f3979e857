// A conversation written as Markdown for the export: a title, who answered
// and when it was exported, then every message under a heading naming its
// author and time, with the names of the files it carried.

import { textIn, type Language } from '../../i18n';
import { asRecords, formatTime, num, text, type JsonRecord } from '../../lib/records';
import type { SessionView } from './sessionModel';

/** Characters a file name may not hold on some system, and control characters. */
const UNSAFE_NAME = /[\\/:*?"<>|\u0000-\u001f\u007f]+/g;
const MAX_NAME_CHARS = 80;

/** The proposed file name: the title without characters that break file names, or "" to let the program choose. */
export function exportFileName(title: string): string {
  const cleaned = title.replace(UNSAFE_NAME, ' ').replace(/\s+/g, ' ').trim();
  return Array.from(cleaned).slice(0, MAX_NAME_CHARS).join('').trim();
}

function authorOf(message: JsonRecord, agentName: string, language: Language): string {
  const role = text(message, 'role');
  if (role === 'user') {
    const sender = message.channelSender as JsonRecord | null;
    const name = sender && typeof sender === 'object' ? text(sender, 'senderName', 'senderId') : '';
    return name || textIn(language, 'chat.exportYou');
  }
  if (role === 'system') return textIn(language, 'chat.exportSystem');
  return agentName || textIn(language, 'chat.exportAssistant');
}

function fileNames(message: JsonRecord): string[] {
  return [...asRecords(message.attachments), ...asRecords(message.channelAttachments)]
    .map((attachment) => text(attachment, 'fileName'))
    .filter(Boolean);
}

function messageBlock(message: JsonRecord, agentName: string, language: Language): string {
  const time = formatTime(num(message, 'createdAt'), language);
  const author = authorOf(message, agentName, language);
  const lines = [`## ${time ? `${author} · ${time}` : author}`, ''];
  const content = typeof message.content === 'string' ? message.content.trim() : '';
  lines.push(content || `_${textIn(language, 'chat.exportEmpty')}_`);
  const files = fileNames(message);
  if (files.length > 0) lines.push('', `_${textIn(language, 'chat.exportFiles', { files: files.join(', ') })}_`);
  return lines.join('\n');
}

/** The whole conversation as Markdown, oldest message first. */
export function conversationMarkdown(session: SessionView, messages: unknown, language: Language, exportedAt: number): string {
  const title = session.title.trim() || textIn(language, 'chat.untitledSession');
  const facts = [textIn(language, 'chat.exportAgent', { agent: session.agentName || '—' })];
  if (session.channel) facts.push(textIn(language, 'chat.channelBadge', { channel: session.channel.channelName }));
  facts.push(textIn(language, 'chat.exportedAt', { time: formatTime(exportedAt, language) }));
  const head = [`# ${title}`, '', facts.map((fact) => `- ${fact}`).join('\n')].join('\n');
  const blocks = asRecords(messages).map((message) => messageBlock(message, session.agentName, language));
  return `${[head, ...blocks].join('\n\n---\n\n')}\n`;
}
