// Writing the newest reply again: the composer's button and a failed reply's
// Retry start the same page run, and a refusal shows the same way.

import { toast } from '../../components';
import { t } from '../../i18n';
import { RunBusyError, startPageRun, type TurnAnswer } from '../../lib/runs/runStore';
import { failureText } from './SessionDialogs';

/** Asks the program to answer the conversation's last user message again; `onSent` gets what the turn changed. */
export function regenerateReply(sessionId: string, onSent: (turn: TurnAnswer) => void): void {
  startPageRun({ sessionId, command: 'regenerate_message', args: { sessionId }, userText: null, busyText: t('chat.busy') })
    .then(onSent)
    .catch((reason: unknown) =>
      toast.show(t('chat.regenerateFailed', { error: reason instanceof RunBusyError ? reason.message : failureText(reason) }), 'error'),
    );
}
