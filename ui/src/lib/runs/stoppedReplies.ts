// Replies the user stopped. The program stores a stopped reply as the text it
// had reached, with nothing that says it was cut short, so the page keeps the
// ids of the replies it stopped and marks them whenever they are shown again.

const STORAGE_KEY = 'veltrin.stoppedReplies';
/** Enough for any history a user scrolls through; the oldest ids go first. */
export const STOPPED_LIMIT = 500;

let memory: string[] | null = null;

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function load(): string[] {
  if (memory) return memory;
  try {
    const parsed: unknown = JSON.parse(storage()?.getItem(STORAGE_KEY) ?? '[]');
    memory = Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === 'string') : [];
  } catch {
    memory = [];
  }
  return memory;
}

export function isStoppedReply(messageId: string): boolean {
  return messageId !== '' && load().includes(messageId);
}

export function rememberStoppedReply(messageId: string): void {
  if (messageId === '' || isStoppedReply(messageId)) return;
  memory = [...load(), messageId].slice(-STOPPED_LIMIT);
  try {
    storage()?.setItem(STORAGE_KEY, JSON.stringify(memory));
  } catch {
    // Without storage the mark lasts for this run of the program only.
  }
}

export function resetStoppedRepliesForTesting(): void {
  memory = null;
}
