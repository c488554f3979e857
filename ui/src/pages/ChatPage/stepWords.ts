// Run steps in words. The program keeps some step details as compact JSON
// (the route it chose, the knowledge it found, the context it gathered) and
// tool steps as text; the normal run view turns those into a short sentence,
// the expert view shows the detail as the program wrote it.

import { t, type MessageKey } from '../../i18n';
import { shortened } from '../../lib/characters';

type Json = Record<string, unknown>;

function parseObject(detail: string): Json | null {
  const trimmed = detail.trim();
  if (!trimmed.startsWith('{')) return null;
  try {
    const value: unknown = JSON.parse(trimmed);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Json) : null;
  } catch {
    return null;
  }
}

function names(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value
    .map((item) => (typeof item === 'string' ? item : item && typeof item === 'object' ? String((item as Json).name ?? (item as Json).title ?? '') : ''))
    .filter((item) => item.trim() !== '');
}

function count(value: unknown): number {
  if (Array.isArray(value)) return value.length;
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function listed(items: string[], max = 3): string {
  if (items.length <= max) return items.join(', ');
  return t('run.andMore', { items: items.slice(0, max).join(', '), more: items.length - max });
}

/** Longest readable detail the normal view shows before cutting. */
export const WORDS_LIMIT = 160;

function cut(textValue: string): string {
  const single = textValue.replace(/\s+/g, ' ').trim();
  return shortened(single, WORDS_LIMIT);
}

function scalarSummary(object: Json): string {
  const parts: string[] = [];
  for (const [key, value] of Object.entries(object)) {
    if (typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean') parts.push(`${key}: ${value}`);
    else if (Array.isArray(value)) parts.push(`${key}: ${value.length}`);
  }
  return parts.join(' · ');
}

/**
 * Details that only say how the program went about a turn (its rounds, how
 * it chose the tools offered to the model, why it offered none): the normal
 * view leaves them to the expert view. Both languages, since a stored step keeps the language
 * it was written in; older texts included.
 */
const INTERNAL_DETAILS: Array<[RegExp, (match: RegExpExecArray) => string]> = [
  [/^(?:Tool decision round \d+|第 \d+ 轮工具决策)$/, () => ''],
  // The route step before it already names the tools chosen.
  [/^(?:Selected \d+ candidates? from \d+ callable skills?: |已从 \d+ 个可调用技能中筛选出 \d+ 个候选：)/, () => ''],
  [/^(?:No callable skills are enabled, so this turn will generate a reply directly\.|未启用可调用技能，本轮将直接生成回复)$/, () => ''],
  [/^(?:Local routing identified this as chat, writing, or analysis, so model tool selection skipped \d+ callable skills\.|本地判断为纯聊天、写作或分析任务，已跳过 \d+ 个可调用技能的模型决策)$/, () => ''],
  [/^(?:No tool keyword matched this message|这条消息没有命中任何工具关键词|No callable skill matches what this message asks for|可调用技能中没有与这条消息相符的技能)/, () => ''],
];

/** A step's detail as a short sentence, or "" when there is nothing to say. */
export function detailInWords(detail: string | null): string {
  if (detail === null || detail.trim() === '') return '';
  const object = parseObject(detail);
  if (!object) {
    const trimmed = detail.trim();
    for (const [pattern, words] of INTERNAL_DETAILS) {
      const match = pattern.exec(trimmed);
      if (match) return words(match);
    }
    return cut(detail);
  }
  if ('mode' in object && 'routedSkills' in object) {
    const routed = names(object.routedSkills);
    return routed.length > 0
      ? t('run.wordsToolRoute', { tools: listed(routed), callable: count(object.enabledCallableSkills) })
      : t('run.wordsDirectRoute', { callable: count(object.enabledCallableSkills) });
  }
  if ('failures' in object && 'sources' in object) {
    const failed = count(object.failures);
    const sources = count(object.sources);
    return failed > 0
      ? t('run.wordsSourcesFailed', { failed, sources, results: count(object.results) })
      : t('run.wordsSources', { sources, results: count(object.results) });
  }
  if ('knowledgeBases' in object && 'results' in object) {
    const titles = names(object.titles);
    const found = t('run.wordsKnowledge', { results: count(object.results), bases: count(object.knowledgeBases) });
    return titles.length > 0 ? `${found}: ${listed(titles)}` : found;
  }
  if ('history' in object && 'memoryChars' in object) {
    return t('run.wordsContext', {
      history: count(object.history),
      knowledge: count(object.knowledge),
      memory: count(object.memoryChars),
    });
  }
  return cut(scalarSummary(object));
}

/** The detail as the expert view shows it: JSON laid out, other text as written. */
export function detailForExperts(detail: string | null): string {
  if (detail === null) return '';
  const object = parseObject(detail);
  return object ? JSON.stringify(object, null, 2) : detail;
}

/**
 * The program names its steps while they run ("Preparing context", "正在调用技能：x").
 * A finished step is named in the finished form, so its label never contradicts
 * its "Done" mark; steps the table does not know keep their label, except that
 * a Chinese "正在…" becomes "已…", which reads right for any step.
 */
const FINISHED_LABELS: Array<[RegExp, MessageKey]> = [
  [/^(?:Preparing context|正在准备上下文)$/, 'run.doneContext'],
  [/^(?:Requesting model|正在请求模型)$/, 'run.doneModel'],
  [/^(?:Generating reply|正在生成回复)$/, 'run.doneReply'],
  [/^(?:Checking whether tools are needed|正在判断是否需要工具)$/, 'run.doneToolDecision'],
  [/^(?:Continuing with tool results|正在根据工具结果继续思考)$/, 'run.doneContinuing'],
  [/^(?:Calling skill: |正在调用技能：)(.+)$/s, 'run.doneCalling'],
  [/^(?:Selected tool-augmented route|已选择工具增强路径)$/, 'run.doneToolRoute'],
  [/^(?:Selected direct answer route|已选择直接回答路径)$/, 'run.doneDirectRoute'],
];

/** How a step is named under its state mark. */
export function stepLabel(label: string, status: string): string {
  if (status !== 'done') return label;
  const trimmed = label.trim();
  for (const [pattern, key] of FINISHED_LABELS) {
    const match = pattern.exec(trimmed);
    if (match) return t(key, { skill: match[1] ?? '' });
  }
  return trimmed.startsWith('正在') ? `已${trimmed.slice(2)}` : label;
}
