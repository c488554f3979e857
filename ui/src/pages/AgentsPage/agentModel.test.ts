import { describe, expect, test } from 'vitest';
import {
  DEFAULT_CAPABILITIES,
  agentInput,
  capabilitiesText,
  modelChoice,
  newDraft,
  parseCapabilities,
  pickAgent,
  readAgents,
} from './agentModel';

const CANONICAL_DEFAULTS =
  '{"deepThinking":true,"knowledge":true,"memory":true,"safeSkills":true,"dangerousSkills":false,"network":true,' +
  '"workspaceWrite":false,"shell":false,"contextCompression":true,"browser":false}';

describe('capability flags', () => {
  test('are read the way the program reads them', () => {
    const cases: Array<[string, Partial<typeof DEFAULT_CAPABILITIES>]> = [
      ['', {}],
      ['not json', {}],
      ['[]', {}],
      ['null', {}],
      ['{"shell":true}', { shell: true }],
      ['{"dangerousSkills":true}', { dangerousSkills: true, workspaceWrite: true, shell: true }],
      ['{"dangerousSkills":true,"shell":false}', { dangerousSkills: true, workspaceWrite: true }],
      ['{"dangerousSkills":true,"workspaceWrite":null}', {}],
      ['{"memory":false,"network":"yes"}', {}],
      ['{"memory":false,"other":1}', { memory: false }],
      ['{"browser":1}', {}],
    ];
    for (const [stored, changes] of cases) {
      expect(parseCapabilities(stored), stored).toEqual({ ...DEFAULT_CAPABILITIES, ...changes });
    }
  });

  test('are written in the canonical order without white space', () => {
    expect(capabilitiesText(DEFAULT_CAPABILITIES)).toBe(CANONICAL_DEFAULTS);
    expect(parseCapabilities(capabilitiesText({ ...DEFAULT_CAPABILITIES, browser: true })).browser).toBe(true);
  });
});

describe('the editor', () => {
  test('sends back the stored default model untouched so a seeded agent can be saved as it is', () => {
    const [agent] = readAgents([
      { id: 'agent_1', name: 'Work Assistant', description: ' d ', systemPrompt: 'p', defaultModel: 'openai-compatible', capabilitiesJson: '{}' },
    ]);
    const providers = [{ id: 'provider_1', name: 'P', model: 'm', isDefault: true }];
    expect(modelChoice(agent.defaultModel, providers)).toBe('active');
    expect(modelChoice('provider_gone', providers)).toBe('unknown');
    expect(modelChoice('provider_1', providers)).toBe('provider');
    const input = agentInput({ ...agent, id: agent.id, knowledgeBaseIds: [] });
    expect(input).toEqual({ name: 'Work Assistant', description: ' d ', systemPrompt: 'p', defaultModel: 'openai-compatible', capabilitiesJson: CANONICAL_DEFAULTS });
  });

  test('starts a new agent with the shared knowledge base when it exists', () => {
    expect(newDraft([{ id: 'kb_other', name: 'x' }, { id: 'kb_default', name: 'd' }]).knowledgeBaseIds).toEqual(['kb_default']);
    expect(newDraft([{ id: 'kb_other', name: 'x' }]).knowledgeBaseIds).toEqual([]);
  });

  test('keeps the chosen agent while it is listed and falls back to the first', () => {
    const agents = readAgents([{ id: 'a' }, { id: 'b' }, { name: 'no id' }]);
    expect(agents.map((agent) => agent.id)).toEqual(['a', 'b']);
    expect(pickAgent('b', agents)).toBe('b');
    expect(pickAgent('gone', agents)).toBe('a');
    expect(pickAgent(null, [])).toBeNull();
  });
});
