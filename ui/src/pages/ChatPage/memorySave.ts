// After a reply comes back, the memory of the conversation's agent is
// rewritten from the conversation when the user has written a positive
// multiple of three messages. The send flow calls this with the count of
// them the send command answered and does not wait for it.

import { errorText, invoke } from '../../bridge';
import { toast } from '../../components';
import { t } from '../../i18n';
import { isMemorySaveDue } from './sessionHistory';

export async function saveMemoriesAfterReply(
  sessionId: string,
  userMessages: number,
  notify: (text: string) => void = (text) => toast.show(text, 'success'),
): Promise<void> {
  if (!isMemorySaveDue(userMessages)) return;
  try {
    const written = await invoke<unknown>('auto_save_session_memories', { sessionId });
    if (typeof written === 'number' && written > 0) notify(t('memories.updated'));
  } catch (reason) {
    // A failed save is not the user's concern; the next one retries.
    console.warn('auto_save_session_memories failed:', errorText(reason));
  }
}
