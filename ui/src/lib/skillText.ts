// The interface's own words for skills: the built-in skills' names and
// descriptions in the interface language, and the permission each really
// needs. Used wherever skills are listed (the Skills page, the tools a
// channel's agent may use).

import { t, type MessageKey } from '../i18n';

/** The fields of a skill record these words depend on. */
export interface SkillIdentity {
  name: string;
  description: string;
  handlerType: string;
  permissionLevel: string;
}

/**
 * The interface's own name and description of each built-in skill. The
 * stored description is written for the model (and in one language), and the
 * stored name is the tool's identifier, so neither is shown to people.
 */
const BUILTIN_TEXTS: Record<string, [MessageKey, MessageKey]> = {
  calculator: ['skills.builtin.calculator', 'skills.builtin.calculatorHint'],
  datetime: ['skills.builtin.datetime', 'skills.builtin.datetimeHint'],
  filesystem_read: ['skills.builtin.filesystemRead', 'skills.builtin.filesystemReadHint'],
  filesystem_write: ['skills.builtin.filesystemWrite', 'skills.builtin.filesystemWriteHint'],
  knowledge_search: ['skills.builtin.knowledgeSearch', 'skills.builtin.knowledgeSearchHint'],
  weather: ['skills.builtin.weather', 'skills.builtin.weatherHint'],
  web_fetch: ['skills.builtin.webFetch', 'skills.builtin.webFetchHint'],
  web_search: ['skills.builtin.webSearch', 'skills.builtin.webSearchHint'],
  browser_automation: ['skills.builtin.browserAutomation', 'skills.builtin.browserAutomationHint'],
  pptx_from_markdown: ['skills.builtin.pptxFromMarkdown', 'skills.builtin.pptxFromMarkdownHint'],
  pptx_generate: ['skills.builtin.pptxGenerate', 'skills.builtin.pptxGenerateHint'],
  pptx_preview_export: ['skills.builtin.pptxPreviewExport', 'skills.builtin.pptxPreviewExportHint'],
  pptx_template_fill: ['skills.builtin.pptxTemplateFill', 'skills.builtin.pptxTemplateFillHint'],
  shell_command: ['skills.builtin.shellCommand', 'skills.builtin.shellCommandHint'],
  slidev_generate: ['skills.builtin.slidevGenerate', 'skills.builtin.slidevGenerateHint'],
};

/**
 * What a built-in skill really may do, where its stored level says otherwise:
 * the file reader is stored at the workspace-write level, but it only reads.
 */
const BUILTIN_PERMISSIONS: Record<string, string> = {
  filesystem_read: 'read_only',
};

/** The label and description keys of a built-in skill, or null for any other skill. */
export function builtinTexts(skill: Pick<SkillIdentity, 'name' | 'handlerType'>): { name: MessageKey; description: MessageKey } | null {
  const keys = skill.handlerType === 'builtin' ? BUILTIN_TEXTS[skill.name] : undefined;
  return keys ? { name: keys[0], description: keys[1] } : null;
}

/** The permission level a skill's badge shows. */
export function shownPermission(skill: Pick<SkillIdentity, 'name' | 'handlerType' | 'permissionLevel'>): string {
  return (skill.handlerType === 'builtin' && BUILTIN_PERMISSIONS[skill.name]) || skill.permissionLevel;
}

/** The name people see: a built-in's translated name, else the skill's own. */
export function skillName(skill: SkillIdentity): string {
  const keys = builtinTexts(skill);
  return keys ? t(keys.name) : skill.name;
}

/** The description people see: a built-in's translated one, else the skill's own. */
export function skillDescription(skill: SkillIdentity): string {
  const keys = builtinTexts(skill);
  return keys ? t(keys.description) : skill.description;
}
