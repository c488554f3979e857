import { describe, expect, test } from 'vitest';
import { addedSkillNames, afterInstall, handlerLabel, permissionTone, readSkills } from './skillModel';

const RECORD = {
  id: 'skill_weather',
  name: 'weather',
  description: 'Weather',
  enabled: true,
  parametersSchema: '{"type":"object"}',
  handlerType: 'builtin',
  permissionLevel: 'network',
  installPath: null,
  entry: null,
  runtime: null,
  version: null,
  instructionContent: null,
  metadata: null,
  createdAt: 0,
  updatedAt: 0,
};

describe('reading the catalogue', () => {
  test('built-ins are not deletable; records without an id are dropped', () => {
    const skills = readSkills([RECORD, { ...RECORD, id: 's1', name: 'pkg', handlerType: 'command', version: '1.0.0' }, { name: 'x' }, 7]);
    expect(skills.map((s) => [s.id, s.deletable, s.version])).toEqual([
      ['skill_weather', false, ''],
      ['s1', true, '1.0.0'],
    ]);
  });

  test('a non-boolean enabled flag reads as off', () => {
    expect(readSkills([{ ...RECORD, enabled: 1 }])[0].enabled).toBe(false);
  });

  test('badges: handler labels and permission tones', () => {
    expect(handlerLabel('instruction')).toBe('skills.handler.instruction');
    expect(handlerLabel('manual')).toBeNull();
    expect(permissionTone('dangerous')).toBe('danger');
    expect(permissionTone('network')).toBe('warning');
    expect(permissionTone('unknown')).toBeUndefined();
  });
});

describe('after an installation', () => {
  const before = readSkills([RECORD]);

  test('names the skills that are new by id', () => {
    const after = readSkills([{ ...RECORD, id: 'a', name: 'alpha' }, RECORD]);
    expect(addedSkillNames(before, after)).toEqual(['alpha']);
    expect(afterInstall('zip', before, [RECORD, { ...RECORD, id: 'a', name: 'alpha' }]).activity).toEqual({
      status: 'done',
      kind: 'zip',
      added: ['alpha'],
    });
  });

  test('a cancelled dialog (null) leaves everything as it was', () => {
    expect(afterInstall('folder', before, null)).toEqual({ activity: { status: 'idle' }, skills: null });
  });

  test('an install that only registered an existing row adds nothing', () => {
    expect(afterInstall('url', before, [RECORD]).activity).toEqual({ status: 'done', kind: 'url', added: [] });
  });
});
