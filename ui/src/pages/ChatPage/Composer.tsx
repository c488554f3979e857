// The composer of the open conversation: the message box (Enter sends,
// Shift+Enter breaks the line), dictation, the attached drafts, the active
// model, and the buttons to send, stop the reply being written (or Esc), or
// have the last reply written again. While a reply of this conversation is
// being written the box stays open for the next message, but nothing is sent
// until the reply is done (Send waits, Stop is beside it). What is typed
// stays with the conversation until it is sent (lib/composerDrafts), across
// other pages, other conversations and a restart, up to a bound; past it a
// note says how much of the text would not be kept. Until the
// conversation's stored text has been read the box is read-only and says
// so, so nothing typed replaces a text the user never saw.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Button, TextArea, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import {
  DRAFT_KEPT_CHARS, charactersCutOnRead, charactersNotKept, composerDraft, draftReadFailed, draftReady, draftSent, draftsArrived,
  loadComposerDraft, setComposerDraft,
} from '../../lib/composerDrafts';
import { warmReplyRendering } from '../../lib/markdown/warm';
import { formatNumber, type JsonRecord } from '../../lib/records';
import { RunBusyError, startPageRun, stopRun, type AttachmentChip, type TurnAnswer } from '../../lib/runs/runStore';
import { regenerateReply } from './regenerate';
import { readingStore, stopReading } from '../../lib/speech/readAloud';
import { useDictation } from '../../lib/speech/useDictation';
import { voiceStore } from '../../lib/speech/voiceSettings';
import { useStore } from '../../lib/store';
import { AttachButton, AttachmentChips } from './AttachmentChips';
import { IconButton } from './ChatIcons';
import { checkReadiness, type Readiness } from './modelReadiness';
import { ModelSwitch } from './ModelSwitch';
import { failureText } from './SessionDialogs';
import { canSend, isSendKey } from './stream';
import { useDraftAttachments } from './useDraftAttachments';

interface ComposerProps {
  sessionId: string;
  agentId: string;
  /** The agent's record, when known: the model chip shows the provider it answers with. */
  agent: JsonRecord | null;
  /** A reply the page asked for is being written in this conversation. */
  busy: boolean;
  /** Stop was pressed for it. */
  stopping: boolean;
  /** The conversation holds a user message to answer again. */
  canRegenerate: boolean;
  /** After a message was answered, with the session's messages. */
  onSent: (turn: TurnAnswer) => void;
  onOpenSettings: () => void;
}

/** What of the unsent text is not kept: past the bound as typed, or left out when it was read. */
function DraftBoundNote({ sessionId, text }: { sessionId: string; text: string }): JSX.Element | null {
  const past = charactersNotKept(text);
  const cut = past > 0 || text.trim() === '' ? 0 : charactersCutOnRead(sessionId);
  if (past === 0 && cut === 0) return null;
  const language = getLanguage();
  const limit = formatNumber(DRAFT_KEPT_CHARS, language);
  return (
    <p class="chat-notice chat-notice-warning" role="status" data-testid={past > 0 ? 'chat-draft-not-kept' : 'chat-draft-cut'}>
      {past > 0
        ? t('chat.draftNotKept', { limit, count: formatNumber(past, language) })
        : t('chat.draftWasCut', { limit, count: formatNumber(cut, language) })}
    </p>
  );
}

function NoModelNotice({ readiness, onOpenSettings, onClose }: { readiness: Extract<Readiness, { ready: false }>; onOpenSettings: () => void; onClose: () => void }): JSX.Element {
  const provider = readiness.providerName || t('chat.modelLegacy');
  const reason =
    readiness.reason === 'noProvider'
      ? t('chat.noModelProvider')
      : readiness.reason === 'noKey'
        ? t('chat.noModelKey', { provider })
        : t('chat.noModelName', { provider });
  return (
    <div class="chat-notice chat-notice-error" role="alert" data-testid="chat-no-model">
      <span>{t('chat.noModel', { reason })}</span>
      <Button size="small" variant="primary" icon="settings" onClick={onOpenSettings} data-testid="chat-no-model-settings">
        {t('chat.openSettings')}
      </Button>
      <Button size="small" variant="quiet" icon="close" label={t('common.close')} onClick={onClose} />
    </div>
  );
}

export function Composer({ sessionId, agentId, agent, busy, stopping, canRegenerate, onSent, onOpenSettings }: ComposerProps): JSX.Element {
  const attachments = useDraftAttachments(sessionId);
  const [text, setShownText] = useState(() => composerDraft(sessionId));
  const [draftLoaded, setDraftLoaded] = useState(() => draftReady(sessionId));
  const setText = (value: string) => {
    setShownText(value);
    setComposerDraft(sessionId, value);
  };
  // The text the program kept is read as the conversation opens and
  // arrives after the composer did; until it has, the box takes no typing.
  // The conversation's entry holds what the box shows, merged with a late
  // stored text should anything have reached the box first.
  useEffect(() => {
    const stop = draftsArrived.subscribe(() => {
      setShownText(composerDraft(sessionId));
      setDraftLoaded(draftReady(sessionId));
    });
    setDraftLoaded(draftReady(sessionId));
    void loadComposerDraft(sessionId);
    return stop;
  }, [sessionId]);
  const [blocked, setBlocked] = useState<Extract<Readiness, { ready: false }> | null>(null);
  const [checking, setChecking] = useState(false);
  const voice = useStore(voiceStore);
  const reading = useStore(readingStore);
  const dictation = useDictation();
  const ready = draftLoaded && canSend(text, attachments.drafts.length, busy || checking);

  const send = async (typed: string) => {
    if (!draftReady(sessionId) || !canSend(typed, attachments.drafts.length, busy || checking)) return;
    setChecking(true);
    const readiness = await checkReadiness(agentId);
    setChecking(false);
    if (!readiness.ready) {
      setBlocked(readiness);
      return;
    }
    setBlocked(null);
    const drafts = attachments.drafts;
    const chips: AttachmentChip[] = drafts.map((draft) => ({ ...draft }));
    setShownText('');
    // The program holds the text as the draft until it stores the message,
    // which clears it: an end in between keeps it, and a stored message
    // never comes back as unsent. Posted just before the send.
    draftSent(sessionId, typed);
    attachments.clear();
    try {
      const turn = await startPageRun({
        sessionId,
        command: drafts.length > 0 ? 'send_message_with_attachments' : 'send_message',
        args: drafts.length > 0 ? { sessionId, content: typed, attachmentIds: drafts.map((draft) => draft.id) } : { sessionId, content: typed },
        userText: typed,
        attachments: chips,
        busyText: t('chat.busy'),
      });
      onSent(turn);
    } catch (reason) {
      // The text and the files come back unless the user has started anew meanwhile.
      if (composerDraft(sessionId) === '') setText(typed);
      attachments.restore(drafts);
      const error = reason instanceof RunBusyError ? reason.message : failureText(reason);
      toast.show(t('chat.sendFailed', { error }), 'error');
    }
  };

  const regenerate = () => regenerateReply(sessionId, onSent);

  const dictate = async () => {
    if (dictation.phase === 'listening') {
      try {
        const heard = await dictation.stop();
        if (heard === '') return;
        const joined = text.trim() === '' ? heard : `${text.trimEnd()} ${heard}`;
        if (voice.autoSend && !busy) await send(joined);
        else setText(joined);
      } catch (reason) {
        toast.show(t('chat.dictationFailed', { error: failureText(reason) }), 'error');
      }
      return;
    }
    try {
      await dictation.start();
    } catch (reason) {
      toast.show(t('chat.dictationFailed', { error: failureText(reason) }), 'error');
    }
  };

  const listening = dictation.phase === 'listening';
  const dictationBusy = dictation.phase === 'starting' || dictation.phase === 'finishing';

  return (
    <div class="chat-composer-wrap">
      {blocked ? <NoModelNotice readiness={blocked} onOpenSettings={onOpenSettings} onClose={() => setBlocked(null)} /> : null}
      <DraftBoundNote sessionId={sessionId} text={text} />
      {draftLoaded && draftReadFailed(sessionId) ? (
        <p class="chat-notice chat-notice-warning" role="status" data-testid="chat-draft-unread">
          {t('chat.draftReadFailed')}
        </p>
      ) : null}
      <AttachmentChips attachments={attachments} />
      {listening || dictation.phase === 'finishing' ? (
        <div class="chat-dictation" role="status" aria-live="polite" data-testid="chat-dictation">
          <span class="chat-dictation-dot" aria-hidden="true" />
          <span>{dictation.partial || (listening ? t('chat.dictationListening') : t('chat.dictationFinishing'))}</span>
        </div>
      ) : null}
      <form
        class="chat-composer"
        onSubmit={(event) => {
          event.preventDefault();
          void send(text);
        }}
      >
        <AttachButton attachments={attachments} />
        <TextArea
          class="chat-input"
          rows={2}
          value={text}
          onValue={(value) => {
            setText(value);
            warmReplyRendering();
          }}
          placeholder={!draftLoaded ? t('chat.draftLoading') : busy ? t('chat.placeholderBusy') : t('chat.placeholder')}
          aria-label={t('chat.placeholder')}
          readOnly={!draftLoaded}
          aria-busy={draftLoaded ? undefined : 'true'}
          data-draft-loading={draftLoaded ? undefined : 'true'}
          onKeyDown={(event) => {
            if (!isSendKey(event)) return;
            event.preventDefault();
            void send(text);
          }}
          data-testid="chat-input"
        />
        {voice.sttEnabled ? (
          <IconButton
            icon={listening ? 'stop' : 'mic'}
            label={listening ? t('chat.dictationStop') : t('chat.dictationStart')}
            pressed={listening}
            busy={dictationBusy}
            disabled={!draftLoaded}
            onClick={() => void dictate()}
            data-testid="chat-dictate"
          />
        ) : null}
        {busy ? (
          <Button variant="secondary" icon="stop" disabled={stopping} title={t('chat.stopHint')} onClick={() => stopRun(sessionId)} data-testid="chat-stop">
            {stopping ? t('chat.stopping') : t('chat.stop')}
          </Button>
        ) : canRegenerate ? (
          <Button variant="quiet" icon="refresh" label={t('chat.regenerate')} onClick={regenerate} data-testid="chat-regenerate" />
        ) : null}
        <Button type="submit" variant="primary" icon="send" busy={checking} disabled={!ready} title={busy ? t('chat.sendAfterReply') : undefined} data-testid="chat-send">
          {t('chat.send')}
        </Button>
      </form>
      <div class="chat-composer-foot">
        <ModelSwitch agent={agent} onOpenSettings={onOpenSettings} disabled={busy} />
        {reading ? (
          <Button size="small" variant="quiet" icon="stop" onClick={stopReading} data-testid="chat-stop-reading">
            {reading.phase === 'preparing' ? t('chat.readingPreparing') : t('chat.stopReading')}
          </Button>
        ) : null}
      </div>
    </div>
  );
}
