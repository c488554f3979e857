// The program loads the page again when the engine process that drew it
// ended (a crash, too much memory, a kill), and tells the page once it is
// back: the user sees why the window was redrawn and that drafts the
// program kept are in place.

import { listen, type Unlisten } from '../bridge';
import { toast } from '../components/Toast';
import { t, type MessageKey } from '../i18n';

export const PAGE_RECOVERED_EVENT = 'page_recovered';

/** What the notice says for the program's payload ({reason: "crashed" | "memory"}). */
export function reloadedNotice(payload: unknown): MessageKey {
  const reason = payload && typeof payload === 'object' ? (payload as Record<string, unknown>).reason : undefined;
  return reason === 'memory' ? 'app.pageReloadedMemory' : 'app.pageReloaded';
}

/** Listens before the first frame: the program says it right after the page announces itself. */
export function installReloadedNotice(): Unlisten {
  return listen(PAGE_RECOVERED_EVENT, (payload) => toast.show(t(reloadedNotice(payload)), 'error'));
}
