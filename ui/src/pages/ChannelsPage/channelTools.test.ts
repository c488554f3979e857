import { describe, expect, it } from 'vitest';
import { DEFAULT_CAPABILITIES, type AgentView, type Capabilities } from '../AgentsPage/agentModel';
import { answeringAgent, channelTools, readToolSkills } from './channelTools';

const BUILTINS: Array<[string, string]> = [
  ['calculator', 'safe'], ['datetime', 'safe'], ['filesystem_read', 'workspace_write'], ['filesystem_write', 'workspace_write'],
  ['knowledge_search', 'safe'], ['weather', 'network'], ['web_fetch', 'network'], ['web_search', 'network'],
  ['browser_automation', 'network'], ['pptx_generate', 'workspace_write'], ['shell_command', 'dangerous'],
];

const record = (name: string, permissionLevel: string, extra: Record<string, unknown> = {}) => ({
  id: `skill_${name}`, name, description: 'model text', enabled: true, handlerType: 'builtin', permissionLevel, ...extra,
});

const skills = readToolSkills([
  ...BUILTINS.map(([name, level]) => record(name, level)),
  record('lookup_symbols', 'read_only', { handlerType: 'mcp' }),
  record('write_report', 'workspace_write', { handlerType: 'command' }),
  record('disabled_tool', 'safe', { enabled: false }),
  record('how_to', 'safe', { handlerType: 'instruction' }),
]);

const ALL_ON: Capabilities = Object.fromEntries(Object.keys(DEFAULT_CAPABILITIES).map((key) => [key, true])) as Capabilities;

describe('tools of a channel turn', () => {
  it.each([
    ['the seeded abilities', DEFAULT_CAPABILITIES, ['calculator', 'datetime', 'knowledge_search', 'weather', 'web_fetch', 'web_search', 'lookup_symbols']],
    [
      'every ability on: the shell, every file and presentation tool, writing scripts and the browser are still withheld',
      ALL_ON,
      ['calculator', 'datetime', 'knowledge_search', 'weather', 'web_fetch', 'web_search', 'lookup_symbols'],
    ],
    ['no network, no knowledge search', { ...DEFAULT_CAPABILITIES, network: false, knowledge: false }, ['calculator', 'datetime', 'lookup_symbols']],
    ['skills off', { ...ALL_ON, safeSkills: false }, []],
  ] as const)('%s', (_, capabilities, expected) => {
    expect(channelTools(skills, capabilities).map((skill) => skill.name)).toEqual(expected);
  });
});

describe('the agent that answers', () => {
  const agent = (id: string, updatedAt: number) => ({ id, updatedAt }) as AgentView;
  const agents = [agent('a', 5), agent('b', 9), agent('c', 1)];

  it.each([
    ['c', 'c'],
    ['', 'b'],
    ['gone', 'b'],
  ])('default agent %j is answered by %j', (defaultAgentId, expected) => {
    expect(answeringAgent(defaultAgentId, agents)?.id).toBe(expected);
  });

  it('is nobody without agents', () => {
    expect(answeringAgent('', [])).toBeNull();
  });
});
