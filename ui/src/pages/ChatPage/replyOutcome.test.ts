import { describe, expect, it } from 'vitest';
import { finishedStepStatus, sentMessageStored, storedReplyOutcome, typedText } from './replyOutcome';

const reply = (content: string, runSteps: unknown[] = []) => ({ id: 'm1', role: 'assistant', content, runSteps });

describe('stored reply outcomes', () => {
  it.each([
    ['a normal answer', reply('Here you go.'), { kind: 'success' }],
    ['an English model failure', reply('Model call failed, but your message has been saved to the local database.\n\nError: provider answered 500 Internal Server Error'), { kind: 'failed', error: 'provider answered 500 Internal Server Error' }],
    ['a Chinese model failure', reply('模型调用失败，但你的消息已经保存到本地数据库。\n\n错误: 连接被拒绝'), { kind: 'failed', error: '连接被拒绝' }],
    ['an empty model reply', reply('The model returned empty content.'), { kind: 'failed', error: 'The model returned empty content.' }],
    ['a skills read failure', reply('Failed to read skills: poisoned lock: another task failed inside'), { kind: 'failed', error: 'poisoned lock: another task failed inside' }],
    ['the no-model placeholder', reply('I saved your message to local SQLite. After you configure Base URL, API Key, and model name, this will switch to real model replies.\n\nYou said: hi'), { kind: 'noModel' }],
    ['a reply cancelled before any text', reply('生成已取消'), { kind: 'cancelled' }],
    ['a reply whose tool step was cancelled', reply('partial', [{ status: 'cancelled' }]), { kind: 'cancelled' }],
    ['a reply cut off on its way', reply('Half a sent', [{ label: 'Generating reply', status: 'done' }, { label: 'Reply incomplete', status: 'error' }]), { kind: 'incomplete' }],
    ['a Chinese reply cut off on its way', reply('一半', [{ label: '回复不完整', status: 'error' }]), { kind: 'incomplete' }],
    ['a reply with an unrelated failed step', reply('Done anyway.', [{ label: 'web_search failed', status: 'error' }]), { kind: 'success' }],
    ['an answer that only mentions failure', reply('Why a model call failed: Error: none'), { kind: 'success' }],
  ])('%s', (_what, message, expected) => {
    expect(storedReplyOutcome(message)).toEqual(expected);
  });

  it('marks a reply the page stopped, whatever its text', () => {
    expect(storedReplyOutcome(reply('Half an ans'), true)).toEqual({ kind: 'cancelled' });
  });

  it('never shows a finished run\'s step as running', () => {
    expect(finishedStepStatus('running', { kind: 'failed', error: 'x' })).toBe('error');
    expect(finishedStepStatus('running', { kind: 'cancelled' })).toBe('cancelled');
    expect(finishedStepStatus('running', { kind: 'success' })).toBe('done');
    expect(finishedStepStatus('error', { kind: 'success' })).toBe('error');
  });
});

describe('the typed part of a user message', () => {
  const file = (fileName: string) => ({ id: 'a', fileName });
  it.each([
    ['no files', { content: 'Just text', attachments: [] }, 'Just text'],
    ['text and one file', { content: 'Please summarise.\n\nUser uploaded a file: notes.txt\nSize: 2.5 KB\n\nFile content:\nhello', attachments: [file('notes.txt')] }, 'Please summarise.'],
    ['a file alone', { content: 'User uploaded a file: a.pdf\nSize: 1.0 KB\n\nFile parse status: unsupported', attachments: [file('a.pdf')] }, ''],
    ['a Chinese block', { content: '看看\n\n用户上传了文件: 表.xlsx\n大小: 10 KB', attachments: [file(' 表.xlsx ')] }, '看看'],
    ['text that quotes the label itself', { content: 'Typed "User uploaded a file: x"\n\nUser uploaded a file: b.txt\nSize: 3 B', attachments: [file('b.txt')] }, 'Typed "User uploaded a file: x"'],
  ])('%s', (_what, message, expected) => {
    expect(typedText(message)).toBe(expected);
  });
});

describe('the message a run sent', () => {
  it('is shown by the history once the history holds it as its newest message', () => {
    const history = [{ role: 'assistant', content: 'earlier' }, { role: 'user', content: 'Tell the story', attachments: [] }];
    expect(sentMessageStored(history, ' Tell the story ')).toBe(true);
    expect(sentMessageStored(history.slice(0, 1), 'Tell the story')).toBe(false);
    expect(sentMessageStored([...history, { role: 'assistant', content: 'x' }], 'Tell the story')).toBe(false);
    expect(sentMessageStored([], null)).toBe(true); // a regeneration sends no message
  });
});
