// A quiet banner above the page when a newer release is available: download
// and open it (with progress), or hide the offer for this version. The check
// runs once when the window starts.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke, listen } from '../bridge';
import { Button, toast } from '../components';
import { t } from '../i18n';
import { offerFrom, progressFrom, progressText, type DownloadProgress, type UpdateOffer } from './updateNotice';
import './UpdateNotice.css';

type Phase = { kind: 'offer' } | { kind: 'downloading'; progress: DownloadProgress | null } | { kind: 'failed'; text: string };

export function UpdateNotice(): JSX.Element | null {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [phase, setPhase] = useState<Phase>({ kind: 'offer' });
  const [showNotes, setShowNotes] = useState(false);

  useEffect(() => {
    let live = true;
    // A failed check says nothing here: the program has logged why.
    invoke('check_for_update').then(
      (result) => live && setOffer(offerFrom(result)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (phase.kind !== 'downloading') return undefined;
    return listen('update_download_progress', (payload) => {
      const progress = progressFrom(payload);
      if (progress) setPhase({ kind: 'downloading', progress });
    });
  }, [phase.kind]);

  if (!offer) return null;

  const download = async () => {
    setPhase({ kind: 'downloading', progress: null });
    try {
      await invoke('download_and_open_update');
      toast.show(t('update.opened'), 'success');
      setPhase({ kind: 'offer' });
    } catch (reason) {
      setPhase({ kind: 'failed', text: errorText(reason) });
    }
  };

  const dismiss = async () => {
    try {
      await invoke('dismiss_update', { version: offer.version });
      setOffer(null);
    } catch (reason) {
      toast.show(errorText(reason), 'error');
    }
  };

  const downloading = phase.kind === 'downloading';
  return (
    <div class="update-notice" role="status">
      <div class="update-notice-main">
        <strong>{t('update.available', { version: offer.tag ?? offer.version })}</strong>
        {downloading ? (
          <span class="update-notice-progress">{phase.progress ? t('update.downloading', { progress: progressText(phase.progress) }) : t('update.starting')}</span>
        ) : null}
        {phase.kind === 'failed' ? <span class="update-notice-error">{phase.text}</span> : null}
        {offer.notes ? (
          <button type="button" class="update-notice-link" onClick={() => setShowNotes(!showNotes)} aria-expanded={showNotes ? 'true' : 'false'}>
            {t(showNotes ? 'update.hideNotes' : 'update.showNotes')}
          </button>
        ) : null}
      </div>
      {showNotes && offer.notes ? <p class="update-notice-notes selectable">{offer.notes}</p> : null}
      <div class="update-notice-actions">
        <Button size="small" variant="primary" busy={downloading} disabled={downloading} onClick={() => void download()}>
          {t(phase.kind === 'failed' ? 'update.retry' : 'update.install')}
        </Button>
        <Button size="small" variant="quiet" disabled={downloading} onClick={() => void dismiss()}>
          {t('update.skip')}
        </Button>
      </div>
    </div>
  );
}
