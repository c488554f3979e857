// Plain logic of the voice settings section: reading the program's records
// and turning download progress and sizes into display values.

export interface VoiceSettingsRecord {
  ttsEnabled: boolean;
  ttsProvider: string;
  ttsVoice: string;
  sttEnabled: boolean;
  sttProvider: string;
  sttLang: string;
  sttModel: string;
  autoSend: boolean;
}

export interface SherpaStatusRecord {
  ready: boolean;
  downloading: boolean;
  runtimeReady: boolean;
  modelTier: string;
  diskBytes: number;
  error: string | null;
  /** SHA-256 of the archives that were unpacked (runtime, stored tier). */
  runtimeSha256: string | null;
  modelSha256: string | null;
}

export interface DownloadProgress {
  phase: 'runtime' | 'model';
  bytesDone: number;
  bytesTotal: number | null;
  message: string | null;
}

export const SHERPA_TIERS = ['lite', 'standard', 'streaming', 'streaming-hq'] as const;
export type SherpaTier = (typeof SHERPA_TIERS)[number];

/** Tiers that can be downloaded but not yet used for dictation. */
export function tierIsStreaming(tier: string): boolean {
  return tier === 'streaming' || tier === 'streaming-hq';
}

function record(value: unknown): Record<string, unknown> {
  return value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
}

const flag = (value: unknown, fallback: boolean): boolean => (typeof value === 'boolean' ? value : fallback);
const str = (value: unknown, fallback: string): string => (typeof value === 'string' ? value : fallback);

export function readVoiceSettings(value: unknown): VoiceSettingsRecord {
  const r = record(value);
  return {
    ttsEnabled: flag(r.ttsEnabled, true),
    ttsProvider: str(r.ttsProvider, 'edge'),
    ttsVoice: str(r.ttsVoice, 'zh-CN-XiaoxiaoNeural'),
    sttEnabled: flag(r.sttEnabled, true),
    sttProvider: str(r.sttProvider, 'sherpa'),
    sttLang: str(r.sttLang, 'zh-CN'),
    sttModel: str(r.sttModel, 'whisper-1'),
    autoSend: flag(r.autoSend, true),
  };
}

export function readSherpaStatus(value: unknown): SherpaStatusRecord {
  const r = record(value);
  return {
    ready: flag(r.ready, false),
    downloading: flag(r.downloading, false),
    runtimeReady: flag(r.runtimeReady, false),
    modelTier: str(r.modelTier, 'standard'),
    diskBytes: typeof r.diskBytes === 'number' ? r.diskBytes : 0,
    error: typeof r.error === 'string' ? r.error : null,
    runtimeSha256: typeof r.runtimeSha256 === 'string' ? r.runtimeSha256 : null,
    modelSha256: typeof r.modelSha256 === 'string' ? r.modelSha256 : null,
  };
}

export function readProgress(value: unknown): DownloadProgress | null {
  const r = record(value);
  if (r.phase !== 'runtime' && r.phase !== 'model') return null;
  if (typeof r.bytesDone !== 'number') return null;
  return {
    phase: r.phase,
    bytesDone: r.bytesDone,
    bytesTotal: typeof r.bytesTotal === 'number' ? r.bytesTotal : null,
    message: typeof r.message === 'string' ? r.message : null,
  };
}

/** Whole percent of a download, capped at 100 (an approximate total can be passed). */
export function progressPercent(progress: DownloadProgress): number | null {
  if (!progress.bytesTotal) return null;
  return Math.min(100, Math.floor((progress.bytesDone / progress.bytesTotal) * 100));
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value >= 100 ? value.toFixed(0) : value.toFixed(1)} ${units[unit]}`;
}
