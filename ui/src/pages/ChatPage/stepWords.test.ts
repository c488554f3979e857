import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import { detailForExperts, detailInWords, stepLabel, WORDS_LIMIT } from './stepWords';

describe('step details in words', () => {
  it.each([
    ['no detail', null, ''],
    ['plain text', '  Searching   the web\nfor "veltrin" ', 'Searching the web for "veltrin"'],
    ['a tool route', '{"enabledCallableSkills":7,"mode":"tool_augmented_answer","routedSkills":["web_search","web_fetch"]}', 'Chose web_search, web_fetch from 7 tools'],
    ['a direct route', '{"enabledCallableSkills":0,"mode":"direct_answer","routedSkills":[]}', 'Answering directly (0 tools available)'],
    ['local knowledge', '{"knowledgeBases":2,"queryChars":12,"results":3,"titles":["A","B","C","D"]}', 'Found 3 passages in 2 knowledge bases: A, B, C and 1 more'],
    ['failed outside sources', '{"failures":[{"error":"x","sourceId":"s","sourceName":"Wiki"}],"queryChars":3,"results":0,"sources":[{"id":"s","name":"Wiki"},{"id":"t","name":"Docs"}]}', '1 of 2 outside sources failed, 0 results'],
    ['the gathered context', '{"capabilities":{"memory":true},"externalSources":0,"history":12,"knowledge":1,"knowledgeTitles":["x"],"memoryChars":340,"summaryChars":0}', '12 messages, 1 knowledge passage, memory of 340 characters'],
    ['an unknown object', '{"rounds":2,"note":"again","list":[1,2]}', 'rounds: 2 · note: again · list: 2'],
    ['broken JSON', '{"mode":', '{"mode":'],
    ['a decision round', 'Tool decision round 1', ''],
    ['a decision round in Chinese', '第 2 轮工具决策', ''],
    ['the tools offered', 'Selected 2 candidates from 8 callable skills: mcp_echo, calculator', ''],
    ['the tools offered in Chinese', '已从 8 个可调用技能中筛选出 2 个候选：mcp_echo, calculator', ''],
    ['no tool for the message', 'No tool keyword matched this message, so it is answered without tools (6 callable skills).', ''],
    ['an older stored reason', 'Local routing identified this as chat, writing, or analysis, so model tool selection skipped 6 callable skills.', ''],
    ['a tool result stays', 'mcp_echo failed: connection closed', 'mcp_echo failed: connection closed'],
  ])('%s', (_what, detail, expected) => {
    expect(detailInWords(detail)).toBe(expected);
  });

  it('cuts long text to a readable line', () => {
    const words = detailInWords('x'.repeat(500));
    expect(words).toHaveLength(WORDS_LIMIT);
    expect(words.endsWith('…')).toBe(true);
  });

  it('shows experts the detail as the program wrote it, JSON laid out', () => {
    expect(detailForExperts('{"a":1,"b":[2]}')).toBe('{\n  "a": 1,\n  "b": [\n    2\n  ]\n}');
    expect(detailForExperts('calc(1+1)')).toBe('calc(1+1)');
  });
});

describe('a long list in Chinese', () => {
  afterEach(() => setLanguage('en'));

  it('counts the names it leaves out, so the number never reads as a total smaller than the names shown', () => {
    setLanguage('zh');
    const route = '{"enabledCallableSkills":14,"mode":"tool_augmented_answer","routedSkills":["shell_command","filesystem_read","datetime","calculator","web_search"]}';
    expect(detailInWords(route)).toBe('从 14 个工具中选择了 shell_command, filesystem_read, datetime 及其他 2 项');
    expect(detailInWords('{"knowledgeBases":1,"queryChars":3,"results":4,"titles":["甲","乙","丙","丁"]}')).toMatch(/甲, 乙, 丙及其他 1 项$/);
  });
});

describe('a step named by its state', () => {
  it.each([
    ['Preparing context', 'done', 'Context prepared'],
    ['正在准备上下文', 'done', 'Context prepared'],
    ['Calling skill: web_search', 'done', 'Called web_search'],
    ['正在调用技能：web_search', 'done', 'Called web_search'],
    ['正在汇总结果', 'done', '已汇总结果'],
    ['Preparing context', 'running', 'Preparing context'],
    ['Generating reply', 'error', 'Generating reply'],
    ['web_search completed', 'done', 'web_search completed'],
    ['Selected tool-augmented route', 'done', 'Chose the tools to offer'],
    ['已选择直接回答路径', 'done', 'Answering without tools'],
  ])('%s, %s', (label, status, shown) => {
    expect(stepLabel(label, status)).toBe(shown);
  });
});
