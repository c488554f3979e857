import { describe, expect, test } from 'vitest';
import { choiceOf, planLinks, readKnowledgeTools, readLinkableSources, toolRows, toolSourceInput } from './knowledgeLinks';

const SOURCES = readLinkableSources([
  { id: 'src_http', name: 'Docs', sourceType: 'http', enabled: true, retrievalMode: 'auto', configJson: '{"url":"http://x"}' },
  { id: 'src_search_a', name: 'Search A', sourceType: 'mcp', enabled: true, retrievalMode: 'tool_only', configJson: '{"skillId":"skill_search"}' },
  { id: 'src_search_b', name: 'Search B', sourceType: 'mcp', enabled: true, retrievalMode: 'tool_only', configJson: '{"skillId":"skill_search"}' },
  { id: 'src_gone', name: 'Old tool', sourceType: 'mcp', enabled: true, retrievalMode: 'tool_only', configJson: '{"skillId":"skill_gone"}' },
  { id: 'src_broken', name: 'Broken', sourceType: 'mcp', enabled: false, retrievalMode: 'tool_only', configJson: 'not json' },
]);

const TOOLS = readKnowledgeTools([
  { serverId: 's1', serverName: 'Code', serverEnabled: true, toolName: 'search', description: 'Find code', inputSchema: '{}', skillId: 'skill_search', skillName: 'mcp_code_search', skillEnabled: true, permissionLevel: 'safe' },
  { serverId: 's1', serverName: 'Code', serverEnabled: true, toolName: 'graph', description: 'Call graph', inputSchema: '{}', skillId: 'skill_graph', skillName: 'mcp_code_graph', skillEnabled: false, permissionLevel: 'safe' },
  { serverName: 'no skill id' },
]);

describe('the tool choice', () => {
  const rows = toolRows(TOOLS, SOURCES);

  test('offers every tool, then MCP sources whose tool is not on offer', () => {
    expect(rows.map((row) => [row.key, row.tool?.toolName ?? null, row.sources.map((source) => source.id)])).toEqual([
      ['skill_search', 'search', ['src_search_a', 'src_search_b']],
      ['skill_graph', 'graph', []],
      ['skill_gone', null, ['src_gone']],
      ['source:src_broken', null, ['src_broken']],
    ]);
  });

  test('shows an agent\'s links as chosen services and chosen tools', () => {
    expect(choiceOf(['src_http', 'src_search_b', 'src_unknown'], SOURCES, rows)).toEqual({
      sourceIds: ['src_http'],
      toolKeys: ['skill_search'],
    });
  });

  test.each<[string, string[], { sourceIds: string[]; toolKeys: string[] }, { ids: string[]; create: string[] }]>([
    ['keeps the source the agent already has for a tool', ['src_search_b'], { sourceIds: [], toolKeys: ['skill_search'] }, { ids: ['src_search_b'], create: [] }],
    ['reuses an existing source of a newly chosen tool', [], { sourceIds: ['src_http'], toolKeys: ['skill_search'] }, { ids: ['src_http', 'src_search_a'], create: [] }],
    ['makes a source for a tool that has none', [], { sourceIds: [], toolKeys: ['skill_graph'] }, { ids: [], create: ['skill_graph'] }],
    ['keeps a source whose tool is gone while it stays chosen', ['src_gone'], { sourceIds: [], toolKeys: ['skill_gone'] }, { ids: ['src_gone'], create: [] }],
    ['drops what is no longer chosen', ['src_http', 'src_search_a'], { sourceIds: [], toolKeys: [] }, { ids: [], create: [] }],
  ])('%s', (_name, linked, choice, expected) => {
    const plan = planLinks(choice, linked, rows);
    expect({ ids: plan.ids, create: plan.create.map((tool) => tool.skillId) }).toEqual(expected);
  });
});

test('a source made for a tool names the tool and is used only as a tool', () => {
  const input = toolSourceInput(TOOLS[1]!);
  expect(input).toMatchObject({ name: 'Code · graph', sourceType: 'mcp', enabled: true, retrievalMode: 'tool_only' });
  expect(JSON.parse(input.configJson as string)).toEqual({ skillId: 'skill_graph' });
});
