import { describe, expect, it } from 'vitest';
import { offerFrom, progressFrom, progressText } from './updateNotice';

const newer = {
  hasUpdate: true,
  currentVersion: '0.6.0',
  latestVersion: '0.7.0',
  tag: 'v0.7.0',
  notes: 'Faster start.',
  downloadUrl: 'https://r/p.deb',
  sha256: 'ab',
  size: null,
  dismissed: false,
  checkSkipped: false,
  error: null,
};

describe('update notice', () => {
  it('offers a newer release with its version, tag and notes', () => {
    expect(offerFrom(newer)).toEqual({ version: '0.7.0', tag: 'v0.7.0', notes: 'Faster start.' });
    expect(offerFrom({ ...newer, tag: null, notes: '  ' })).toEqual({ version: '0.7.0', tag: null, notes: null });
  });

  it.each([
    ['a dismissed version', { ...newer, dismissed: true }],
    ['no newer release', { ...newer, hasUpdate: false, downloadUrl: null }],
    ['a skipped check', { ...newer, hasUpdate: false, checkSkipped: true, latestVersion: null, downloadUrl: null }],
    ['a failed fetch', { ...newer, hasUpdate: false, latestVersion: null, downloadUrl: null, error: 'timeout' }],
    ['no answer', null],
  ])('offers nothing for %s', (_, result) => {
    expect(offerFrom(result)).toBeNull();
  });

  it('reads progress with or without a known size', () => {
    expect(progressFrom({ downloaded: 10, total: 100, percent: 10 })).toEqual({ downloaded: 10, percent: 10 });
    expect(progressFrom({ downloaded: 3 * 1024 * 1024, total: null, percent: null })).toEqual({ downloaded: 3145728, percent: null });
    expect(progressFrom({ total: 1 })).toBeNull();
    expect(progressText({ downloaded: 10, percent: 42 })).toBe('42%');
    expect(progressText({ downloaded: 1572864, percent: null })).toBe('1.5 MB');
  });
});
