import { describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import { areaLabel, levelLabel } from './labels';

describe('log keys in words', () => {
  it('names levels and known areas in the interface language, and keeps unknown areas as written', () => {
    setLanguage('zh');
    expect([levelLabel('WARN'), areaLabel('wechat_personal'), areaLabel('boot')]).toEqual(['警告', '微信个人号', '启动']);
    setLanguage('en');
    expect([levelLabel('ERROR'), areaLabel('channels'), areaLabel('constructor'), levelLabel('TRACE')]).toEqual([
      'Error',
      'Channels',
      'constructor',
      'TRACE',
    ]);
  });
});
