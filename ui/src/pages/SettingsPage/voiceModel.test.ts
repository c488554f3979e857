import { describe, expect, it } from 'vitest';
import { formatBytes, progressPercent, readProgress, readSherpaStatus, readVoiceSettings } from './voiceModel';

describe('voice settings records', () => {
  it('keeps what the program sent and fills only missing or mistyped fields', () => {
    const settings = readVoiceSettings({ ttsEnabled: false, ttsVoice: '', sttLang: 5, autoSend: 'no' });
    expect(settings).toMatchObject({ ttsEnabled: false, ttsVoice: '', sttLang: 'zh-CN', autoSend: true, sttModel: 'whisper-1' });
    expect(readSherpaStatus({ ready: true, diskBytes: 12, error: 'poisoned' })).toMatchObject({ ready: true, diskBytes: 12, error: 'poisoned' });
    expect(readSherpaStatus({ runtimeSha256: 'ab'.repeat(32), modelSha256: 7 })).toMatchObject({ runtimeSha256: 'ab'.repeat(32), modelSha256: null });
  });
});

describe('download progress', () => {
  it('accepts only well-formed events and caps the percentage', () => {
    expect(readProgress({ phase: 'other', bytesDone: 1 })).toBeNull();
    expect(readProgress({ phase: 'model', bytesDone: '1' })).toBeNull();
    const over = readProgress({ phase: 'model', bytesDone: 150, bytesTotal: 100, message: null });
    expect(over && progressPercent(over)).toBe(100);
    const unknown = readProgress({ phase: 'runtime', bytesDone: 5, bytesTotal: null, message: 'Downloading from x' });
    expect(unknown?.message).toBe('Downloading from x');
    expect(unknown && progressPercent(unknown)).toBeNull();
  });

  it('formats sizes in binary units', () => {
    expect([formatBytes(0), formatBytes(1536), formatBytes(156_000_000), formatBytes(5 * 1024 ** 3)]).toEqual([
      '0 B',
      '1.5 KB',
      '149 MB',
      '5.0 GB',
    ]);
  });
});
