// The personal-WeChat sign-in inside the channel editor: the account signed
// in, or a button that saves the channel and shows a QR code to scan; while
// the code is shown the program is asked for its status until the phone has
// confirmed or the code has expired.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { encode } from 'uqr';
import { errorText, invoke } from '../../bridge';
import { Button, ConfirmDialog } from '../../components';
import { getLanguage, t } from '../../i18n';
import { formatTime } from '../../lib/records';
import { runLogin, type LoginPhase } from './wechatLogin';

/** The QR code of `content` as crisp SVG squares on white (a code needs its light border to scan). */
export function QrCode({ content, size = 196 }: { content: string; size?: number }): JSX.Element {
  const { data } = encode(content, { ecc: 'M', border: 2 });
  const cells = data.length;
  let path = '';
  data.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) path += `M${x} ${y}h1v1h-1z`;
    }),
  );
  return (
    <svg
      class="wechat-qr"
      width={size}
      height={size}
      viewBox={`0 0 ${cells} ${cells}`}
      shape-rendering="crispEdges"
      role="img"
      aria-label={t('channels.wechat.qrLabel')}
      data-testid="wechat-qr"
      data-content={content}
    >
      <rect width={cells} height={cells} fill="#ffffff" />
      <path d={path} fill="#000000" />
    </svg>
  );
}

interface WechatLoginPanelProps {
  loggedIn: boolean;
  accountName: string;
  enabled: boolean;
  /** Saves the editor's channel (without a stored login when `signOut`) and answers its id, or null when saving failed. */
  save: (signOut: boolean) => Promise<string | null>;
  /** After a confirmed login: the program has stored the token and restarted the worker. */
  onSignedIn: () => void;
}

export function WechatLoginPanel({ loggedIn: storedLogin, accountName, enabled, save, onSignedIn }: WechatLoginPanelProps): JSX.Element {
  const [phase, setPhase] = useState<LoginPhase>({ phase: 'idle' });
  // Set once this panel saved the channel without its login, before the caller has reloaded it.
  const [signedOut, setSignedOut] = useState(false);
  const loggedIn = storedLogin && !signedOut;
  const [confirmingSignOut, setConfirmingSignOut] = useState(false);
  const stopped = useRef(false);
  useEffect(
    () => () => {
      stopped.current = true;
    },
    [],
  );

  const begin = async (signOut: boolean) => {
    setPhase({ phase: 'starting' });
    const channelId = await save(signOut);
    if (stopped.current) return;
    if (!channelId) {
      setPhase({ phase: 'idle' });
      return;
    }
    if (signOut) setSignedOut(true);
    const last = await runLogin({
      call: invoke,
      channelId,
      onPhase: setPhase,
      stopped: () => stopped.current,
      gaveUpText: t('channels.wechat.gaveUp'),
      errorText,
    });
    if (last.phase === 'confirmed' && !stopped.current) onSignedIn();
  };

  const busy = phase.phase === 'starting' || phase.phase === 'showing';
  const signedInAs = phase.phase === 'confirmed' ? phase.accountName || accountName : loggedIn && phase.phase === 'idle' ? accountName : null;

  return (
    <fieldset class="channel-fieldset wechat-login" data-testid="wechat-login" data-phase={phase.phase}>
      <legend>{t('channels.wechat.title')}</legend>
      {phase.phase === 'confirmed' || (loggedIn && phase.phase === 'idle') ? (
        <p class="wechat-login-account" data-testid="wechat-login-account">
          {signedInAs ? t('channels.wechat.signedInAs', { account: signedInAs }) : t('channels.wechat.signedIn')}
        </p>
      ) : phase.phase === 'showing' ? null : (
        <p class="channel-muted">{t('channels.personalHint')}</p>
      )}
      {phase.phase === 'confirmed' && phase.message ? <p class="channel-muted">{phase.message}</p> : null}
      {(phase.phase === 'confirmed' || loggedIn) && !enabled ? <p class="channel-muted">{t('channels.wechat.enableHint')}</p> : null}

      {phase.phase === 'showing' ? (
        <div class="wechat-login-code">
          <QrCode content={phase.qr} />
          <div class="wechat-login-steps">
            <p>{phase.message || t('channels.wechat.scanHint')}</p>
            <p class={phase.status === 'scanned' ? 'wechat-login-status wechat-login-scanned' : 'wechat-login-status'} role="status" data-testid="wechat-login-status" data-status={phase.status}>
              {phase.statusMessage || t('channels.wechat.waiting')}
            </p>
            {phase.startedAt > 0 ? (
              <p class="channel-muted">{t('channels.wechat.startedAt', { time: formatTime(phase.startedAt, getLanguage()) })}</p>
            ) : null}
          </div>
        </div>
      ) : null}
      {phase.phase === 'expired' ? (
        <p class="form-error" role="status" data-testid="wechat-login-expired">
          {phase.message || t('channels.wechat.gaveUp')}
        </p>
      ) : null}
      {phase.phase === 'failed' ? (
        <p class="form-error selectable" role="alert" data-testid="wechat-login-error">
          {phase.error}
        </p>
      ) : null}

      {phase.phase === 'showing' ? null : (
        <div class="channel-card-actions">
          {loggedIn || phase.phase === 'confirmed' ? (
            <Button size="small" icon="qrcode" disabled={busy} onClick={() => setConfirmingSignOut(true)} data-testid="wechat-login-again">
              {t('channels.wechat.again')}
            </Button>
          ) : (
            <Button size="small" variant="primary" icon="qrcode" busy={phase.phase === 'starting'} disabled={busy} onClick={() => void begin(false)} data-testid="wechat-login-start">
              {phase.phase === 'expired' || phase.phase === 'failed' ? t('channels.wechat.newCode') : t('channels.wechat.start')}
            </Button>
          )}
        </div>
      )}
      <ConfirmDialog
        open={confirmingSignOut}
        title={t('channels.wechat.againTitle')}
        message={t('channels.wechat.againMessage')}
        confirmLabel={t('channels.wechat.againConfirm')}
        onConfirm={() => {
          setConfirmingSignOut(false);
          void begin(true);
        }}
        onCancel={() => setConfirmingSignOut(false)}
      />
    </fieldset>
  );
}
