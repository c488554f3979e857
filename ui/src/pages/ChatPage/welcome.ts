// The conversation a new install starts with. Its title and its one message
// were stored once, in the language of the system at the first start, and
// the message speaks of a database being set up and of placeholder replies,
// which stops being true as soon as a model answers. The page shows both in
// the interface language, in words that hold whatever the set-up; the stored
// texts stay as they are, and a title or message the user changed is shown
// as stored.

import { t } from '../../i18n';

const SEEDED_TITLE_PREFIXES = ['Welcome to ', '欢迎使用 '];

const SEEDED_MESSAGES = new Set([
  'The local database has been initialized. New sessions and messages are now saved to SQLite. Model replies are still placeholders until model settings are configured.',
  '本地数据库已经初始化。现在创建会话和发送消息都会保存到 SQLite，模型回复暂时还是占位实现。',
]);

const SEEDED_LONGEST = Math.max(...[...SEEDED_MESSAGES].map((message) => message.length));

/** A conversation title as shown: the seeded welcome title in the interface language, any other as stored. */
export function shownTitle(title: string): string {
  const name = t('app.name');
  for (const prefix of SEEDED_TITLE_PREFIXES) {
    if (title === prefix + name) return t('chat.welcomeTitle', { name });
  }
  return title;
}

/** The text a stored assistant message is shown with: the seeded welcome in the interface's words, any other as stored. */
export function shownReply(content: string): string {
  // Looking a long text up in the set would hash all of it, at every drawing of the message.
  const seeded = content.length <= SEEDED_LONGEST && SEEDED_MESSAGES.has(content);
  return seeded ? t('chat.welcomeMessage', { name: t('app.name') }) : content;
}
