// What the update notice shows, read from the program's answers: the offer of
// a check result, and the progress of a package download.

export interface UpdateOffer {
  version: string;
  tag: string | null;
  notes: string | null;
}

type Json = Record<string, unknown>;

function record(value: unknown): Json | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Json) : null;
}

/**
 * The release to offer, or null: only a newer release with a package that the
 * user has not dismissed. Skipped checks and fetch failures offer nothing (the
 * program logged the failure; a notice about it at every start would nag).
 */
export function offerFrom(result: unknown): UpdateOffer | null {
  const check = record(result);
  if (!check || check.hasUpdate !== true || check.dismissed === true) return null;
  if (typeof check.latestVersion !== 'string' || typeof check.downloadUrl !== 'string') return null;
  return {
    version: check.latestVersion,
    tag: typeof check.tag === 'string' ? check.tag : null,
    notes: typeof check.notes === 'string' && check.notes.trim() !== '' ? check.notes : null,
  };
}

export interface DownloadProgress {
  downloaded: number;
  percent: number | null;
}

/** The payload of update_download_progress, or null when it is not one. */
export function progressFrom(payload: unknown): DownloadProgress | null {
  const event = record(payload);
  if (!event || typeof event.downloaded !== 'number') return null;
  const percent = typeof event.percent === 'number' ? Math.min(100, Math.max(0, event.percent)) : null;
  return { downloaded: event.downloaded, percent };
}

/** "42%" when the size is known, else the bytes so far in MB with one decimal. */
export function progressText(progress: DownloadProgress): string {
  if (progress.percent !== null) return `${progress.percent}%`;
  return `${(progress.downloaded / (1024 * 1024)).toFixed(1)} MB`;
}
