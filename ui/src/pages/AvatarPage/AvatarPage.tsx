// The avatar: the mascot Bolli on its stage, breathing while idle, with a button
// for every pose of the manifest, and speech input through the local recogniser.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Button, ErrorState, LoadingState } from '../../components';
import { t, type MessageKey } from '../../i18n';
import { Dictation } from './Dictation';
import { IDLE_CYCLE, MANIFEST_URL, poseStyle, readManifest, type PoseManifest } from './manifest';
import './AvatarPage.css';

/** Time between the two breathing frames of the idle animation. */
export const IDLE_BREATH_MS = 1600;

const POSE_LABELS: Record<string, MessageKey> = {
  idle: 'avatar.pose.idle',
  'idle-in': 'avatar.pose.idleIn',
  wave: 'avatar.pose.wave',
  'wave-up': 'avatar.pose.waveUp',
  think: 'avatar.pose.think',
  'speak-a': 'avatar.pose.speakA',
  'speak-b': 'avatar.pose.speakB',
  tool: 'avatar.pose.tool',
  error: 'avatar.pose.error',
};

type Load = { status: 'loading' } | { status: 'ready'; manifest: PoseManifest } | { status: 'error'; text: string };

async function fetchManifest(): Promise<PoseManifest> {
  const response = await fetch(MANIFEST_URL);
  if (!response.ok) throw new Error(`${MANIFEST_URL}: HTTP ${response.status}`);
  const result = readManifest(await response.json());
  if ('error' in result) throw new Error(`${MANIFEST_URL}: ${result.error}`);
  return result.manifest;
}

function prefersReducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function Stage({ manifest, pose }: { manifest: PoseManifest; pose: string }): JSX.Element {
  // Every image stays in the page so switching poses never waits for a download.
  return (
    <div class="avatar-stage" role="img" aria-label={t('avatar.stageLabel', { pose: t(POSE_LABELS[pose] ?? 'avatar.pose.idle') })}>
      <div class="avatar-floor" style={{ top: `${manifest.footYRatio * 100}%` }} aria-hidden="true" />
      {manifest.poses.map((entry) => (
        <img
          key={entry.name}
          class={entry.name === pose ? 'avatar-pose avatar-pose-on' : 'avatar-pose'}
          src={entry.src}
          alt=""
          draggable={false}
          style={poseStyle(entry, manifest)}
        />
      ))}
    </div>
  );
}

export default function AvatarPage(): JSX.Element {
  const [load, setLoad] = useState<Load>({ status: 'loading' });
  const [attempt, setAttempt] = useState(0);
  const [pose, setPose] = useState<string>('idle');
  const [idling, setIdling] = useState(true);

  useEffect(() => {
    let current = true;
    setLoad({ status: 'loading' });
    fetchManifest().then(
      (manifest) => current && setLoad({ status: 'ready', manifest }),
      (error: unknown) => current && setLoad({ status: 'error', text: error instanceof Error ? error.message : String(error) }),
    );
    return () => {
      current = false;
    };
  }, [attempt]);

  const names = load.status === 'ready' ? load.manifest.poses.map((p) => p.name) : [];
  const canBreathe = IDLE_CYCLE.every((name) => names.includes(name));

  useEffect(() => {
    if (!idling || !canBreathe || prefersReducedMotion()) return;
    let frame = 0;
    setPose(IDLE_CYCLE[0]);
    const timer = setInterval(() => {
      frame = (frame + 1) % IDLE_CYCLE.length;
      setPose(IDLE_CYCLE[frame]);
    }, IDLE_BREATH_MS);
    return () => clearInterval(timer);
  }, [idling, canBreathe]);

  if (load.status === 'loading') return <LoadingState />;
  if (load.status === 'error') return <ErrorState text={load.text} onRetry={() => setAttempt((n) => n + 1)} />;

  const choose = (name: string) => {
    setIdling(false);
    setPose(name);
  };

  return (
    <div class="avatar-page">
      <div class="avatar-card card">
        <Stage manifest={load.manifest} pose={pose} />
        <div class="avatar-caption">
          <span class="avatar-name">Bolli</span>
          <span class="avatar-pose-name">{t(POSE_LABELS[pose] ?? 'avatar.pose.idle')}</span>
        </div>
      </div>
      <div class="avatar-controls">
        <p class="page-description">{t('avatar.description')}</p>
        <div class="avatar-idle">
          <Button variant={idling ? 'primary' : 'secondary'} icon={idling ? 'pause' : 'play'} onClick={() => setIdling(!idling)} disabled={!canBreathe}>
            {idling ? t('avatar.stopIdle') : t('avatar.startIdle')}
          </Button>
        </div>
        <Dictation onListening={(on) => on && choose('think')} />
        <h2 class="section-title">{t('avatar.poses')}</h2>
        <div class="avatar-pose-buttons" role="group" aria-label={t('avatar.poses')}>
          {load.manifest.poses.map((entry) => (
            <button
              key={entry.name}
              type="button"
              class={entry.name === pose && !idling ? 'avatar-pose-button avatar-pose-button-on' : 'avatar-pose-button'}
              aria-pressed={entry.name === pose && !idling ? 'true' : 'false'}
              onClick={() => choose(entry.name)}
            >
              <img src={entry.src} alt="" width={44} height={44} draggable={false} />
              <span>{t(POSE_LABELS[entry.name] ?? 'avatar.pose.idle')}</span>
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
