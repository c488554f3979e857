// What the Skills page shows of the catalogue: records read defensively from
// the program's answers, their badges, and what an installation added.

import type { MessageKey } from '../../i18n';
import { asRecords, bool, text } from '../../lib/records';

export interface SkillView {
  id: string;
  name: string;
  description: string;
  enabled: boolean;
  handlerType: string;
  permissionLevel: string;
  version: string;
  /** Built-in skills can be switched off but never deleted. */
  deletable: boolean;
}

export type BadgeTone = 'accent' | 'success' | 'danger' | 'warning' | undefined;


export function readSkills(value: unknown): SkillView[] {
  return asRecords(value)
    .filter((record) => text(record, 'id') !== '')
    .map((record) => {
      const handlerType = text(record, 'handlerType');
      return {
        id: text(record, 'id'),
        name: text(record, 'name') || text(record, 'id'),
        description: text(record, 'description'),
        enabled: bool(record, 'enabled') ?? false,
        handlerType,
        permissionLevel: text(record, 'permissionLevel'),
        version: text(record, 'version'),
        deletable: handlerType !== 'builtin',
      };
    });
}

const HANDLER_LABELS: Record<string, MessageKey> = {
  builtin: 'skills.handler.builtin',
  command: 'skills.handler.command',
  instruction: 'skills.handler.instruction',
  mcp: 'skills.handler.mcp',
};

/** The label key of a handler type; unknown types show as they are. */
export function handlerLabel(handlerType: string): MessageKey | null {
  return HANDLER_LABELS[handlerType] ?? null;
}

const PERMISSION_TONES: Record<string, BadgeTone> = {
  safe: 'success',
  read_only: 'success',
  workspace_write: 'accent',
  network: 'warning',
  dangerous: 'danger',
};

/** How loudly a permission level is shown: the riskier, the warmer. */
export function permissionTone(level: string): BadgeTone {
  return PERMISSION_TONES[level];
}

/** Names of skills in `after` whose id was not in `before`, in list order. */
export function addedSkillNames(before: SkillView[], after: SkillView[]): string[] {
  const known = new Set(before.map((skill) => skill.id));
  return after.filter((skill) => !known.has(skill.id)).map((skill) => skill.name);
}

export type InstallSource = 'folder' | 'zip' | 'url';

/**
 * The one line under the header that tells what an install or a rescan is
 * doing or did. A cancelled dialog leaves no trace.
 */
export type Activity =
  | { status: 'idle' }
  | { status: 'running'; kind: InstallSource | 'refresh'; url?: string }
  | { status: 'done'; kind: InstallSource | 'refresh'; added: string[] }
  | { status: 'failed'; kind: InstallSource | 'refresh'; text: string };

/** The state after an install command answered: null means the dialog was cancelled. */
export function afterInstall(kind: InstallSource, before: SkillView[], answer: unknown): { activity: Activity; skills: SkillView[] | null } {
  if (answer === null || answer === undefined) return { activity: { status: 'idle' }, skills: null };
  const skills = readSkills(answer);
  return { activity: { status: 'done', kind, added: addedSkillNames(before, skills) }, skills };
}
