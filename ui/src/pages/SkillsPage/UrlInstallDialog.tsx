// Asks for the address of a skill package; the program checks it and
// downloads it once the dialog is confirmed.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { Button, Dialog, TextField } from '../../components';
import { t } from '../../i18n';

interface UrlInstallDialogProps {
  open: boolean;
  onInstall: (url: string) => void;
  onCancel: () => void;
}

export function UrlInstallDialog({ open, onInstall, onCancel }: UrlInstallDialogProps): JSX.Element {
  const [url, setUrl] = useState('');
  const ready = url.trim() !== '';
  const submit = () => {
    if (!ready) return;
    onInstall(url.trim());
    setUrl('');
  };
  return (
    <Dialog
      open={open}
      title={t('skills.urlTitle')}
      onClose={onCancel}
      footer={
        <>
          <Button onClick={onCancel}>{t('common.cancel')}</Button>
          <Button variant="primary" disabled={!ready} onClick={submit} data-testid="skills-url-install">
            {t('skills.installButton')}
          </Button>
        </>
      }
    >
      <form
        onSubmit={(event) => {
          event.preventDefault();
          submit();
        }}
      >
        <TextField
          label={t('skills.urlLabel')}
          hint={t('skills.urlHint')}
          type="url"
          autoFocus
          value={url}
          onValue={setUrl}
          placeholder="https://"
          data-testid="skills-url-input"
        />
      </form>
    </Dialog>
  );
}
