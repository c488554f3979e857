import { describe, expect, it } from 'vitest';
import { conversationMarkdown, exportFileName } from './exportMarkdown';
import type { SessionView } from './sessionModel';

const session: SessionView = {
  id: 's1',
  agentId: 'a1',
  agentName: 'Writer',
  title: 'Trip plans',
  workspaceDir: null,
  updatedAt: 0,
  channel: null,
};

describe('exportFileName', () => {
  it.each([
    ['Trip plans', 'Trip plans'],
    ['  a/b: c?  ', 'a b c'],
    ['line\none\ttab', 'line one tab'],
    ['***', ''],
    ['', ''],
    ['长'.repeat(100), '长'.repeat(80)],
  ])('%j proposes %j', (title, name) => {
    expect(exportFileName(title)).toBe(name);
  });
});

describe('conversationMarkdown', () => {
  const exportedAt = Date.UTC(2024, 4, 1, 12, 0);

  it('writes the head, then each message under its author with its files, oldest first', () => {
    const markdown = conversationMarkdown(
      session,
      [
        {
          id: 'm1',
          role: 'user',
          content: 'Plan **Lisbon**\n\n- day one',
          createdAt: exportedAt - 60_000,
          attachments: [{ fileName: 'notes.txt' }],
          channelAttachments: [{ fileName: 'photo.png' }],
        },
        { id: 'm2', role: 'assistant', content: '  Here is a plan.  ', createdAt: exportedAt - 30_000 },
        { id: 'm3', role: 'assistant', content: '', createdAt: 0 },
      ],
      'en',
      exportedAt,
    );
    const sections = markdown.split('\n\n---\n\n');
    expect(sections).toHaveLength(4);
    expect(sections[0]).toMatch(/^# Trip plans\n\n- Agent: Writer\n- Exported .+$/);
    expect(sections[1]).toMatch(/^## You · .+\n\nPlan \*\*Lisbon\*\*\n\n- day one\n\n_Files: notes\.txt, photo\.png_$/);
    expect(sections[2]).toMatch(/^## Writer · .+\n\nHere is a plan\.$/);
    expect(sections[3]).toBe('## Writer\n\n_No text_\n');
  });

  it('names channel senders and uses the chosen language', () => {
    const markdown = conversationMarkdown(
      { ...session, title: '  ', channel: { channelName: 'Feishu', senderName: '' } },
      [{ role: 'user', content: 'hi', createdAt: 0, channelSender: { senderName: 'Mei', channelName: 'Feishu' } }, { role: 'system', content: 's' }],
      'zh',
      exportedAt,
    );
    expect(markdown.startsWith('# 新会话\n\n- 智能体：Writer\n- 来自Feishu\n- 导出于 ')).toBe(true);
    expect(markdown).toContain('## Mei\n\nhi');
    expect(markdown).toContain('## 系统\n\ns');
  });
});
