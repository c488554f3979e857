// Which tools a channel's agent may use when it answers a channel message.
// The program offers an agent the enabled skills its ability switches allow;
// a message from a channel, sent by whoever writes to the bot, is answered as
// if the agent had no shell, no workspace writing, no high-risk skills and no
// browser (which also opens pages on this computer), whatever the agent
// allows: so no file tool, presentation tool or writing script either. The
// page shows the same rule.

import type { AgentView, Capabilities } from '../AgentsPage/agentModel';
import { asRecords, bool, text } from '../../lib/records';
import type { SkillIdentity } from '../../lib/skillText';

const CALLABLE_HANDLERS = ['builtin', 'command', 'mcp'];

export interface ToolSkill extends SkillIdentity {
  id: string;
}

/** The enabled skills an agent can be offered as tools, in list order. */
export function readToolSkills(value: unknown): ToolSkill[] {
  return asRecords(value)
    .filter((record) => bool(record, 'enabled') === true && CALLABLE_HANDLERS.includes(text(record, 'handlerType')))
    .map((record) => ({
      id: text(record, 'id'),
      name: text(record, 'name'),
      description: text(record, 'description'),
      handlerType: text(record, 'handlerType'),
      permissionLevel: text(record, 'permissionLevel'),
    }));
}

function levelAllows(level: string, c: Capabilities): boolean {
  if (level === 'safe' || level === 'read_only') return c.safeSkills;
  if (level === 'network') return c.safeSkills && c.network;
  if (level === 'dangerous') return c.shell && c.dangerousSkills;
  if (level === 'workspace_write') return c.workspaceWrite || c.dangerousSkills;
  return false;
}

/** Whether an agent with these switches is offered the skill (the program's rule). */
export function agentMayUse(skill: ToolSkill, c: Capabilities): boolean {
  switch (skill.name) {
    case 'weather':
    case 'web_fetch':
    case 'web_search':
      return c.safeSkills && c.network;
    case 'shell_command':
      return c.shell && c.dangerousSkills;
    case 'browser_automation':
      return c.safeSkills && c.network && c.browser;
    case 'knowledge_search':
      return c.knowledge && levelAllows(skill.permissionLevel, c);
    default:
      return levelAllows(skill.permissionLevel, c);
  }
}

/** The abilities an agent keeps in a channel turn: never the shell, workspace writing, high-risk skills or the browser. */
export function channelCapabilities(capabilities: Capabilities): Capabilities {
  return { ...capabilities, shell: false, workspaceWrite: false, dangerousSkills: false, browser: false };
}

/** The tools the agent may use in a channel: what it would be offered with the abilities a channel turn keeps. */
export function channelTools(skills: ToolSkill[], capabilities: Capabilities): ToolSkill[] {
  const kept = channelCapabilities(capabilities);
  return skills.filter((skill) => agentMayUse(skill, kept));
}

/**
 * The agent that answers a channel: its default agent while that exists,
 * otherwise the agent changed most recently (as the program picks).
 */
export function answeringAgent(defaultAgentId: string, agents: AgentView[]): AgentView | null {
  const chosen = agents.find((agent) => agent.id === defaultAgentId);
  if (chosen) return chosen;
  return agents.reduce<AgentView | null>((latest, agent) => (latest === null || agent.updatedAt > latest.updatedAt ? agent : latest), null);
}
