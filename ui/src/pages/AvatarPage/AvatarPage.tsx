// The avatar: the mascot Bolli on its stage. By default it follows what the
// program is doing (thinking, using a tool, speaking, an error, breathing while
// idle); a pose button shows one pose until the user lets it follow again.
// Speech input is the shared dictation.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Button, ErrorState, LoadingState } from '../../components';
import { t, type MessageKey } from '../../i18n';
import { onRunFinished } from '../../lib/runs/runStore';
import { useAllRuns } from '../../lib/runs/useRuns';
import { readingStore } from '../../lib/speech/readAloud';
import { useStore } from '../../lib/store';
import { ACTIVITY_FRAME_MS, ACTIVITY_POSES, ERROR_POSE_MS, programActivity, type Activity } from './avatarState';
import { Dictation } from './Dictation';
import { MANIFEST_URL, poseStyle, readManifest, type PoseManifest } from './manifest';
import './AvatarPage.css';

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
  // A pose the user picked; null while the mascot follows the program.
  const [picked, setPicked] = useState<string | null>(null);
  const [listening, setListening] = useState(false);
  const [failedAt, setFailedAt] = useState<number | null>(null);
  const [frame, setFrame] = useState(0);
  const runs = useAllRuns();
  const reading = useStore(readingStore);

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

  useEffect(
    () =>
      onRunFinished((run) => {
        if (run.outcome !== 'failed') return;
        setFailedAt(Date.now());
        setTimeout(() => setFailedAt(null), ERROR_POSE_MS);
      }),
    [],
  );

  const names = load.status === 'ready' ? load.manifest.poses.map((p) => p.name) : [];
  const activity: Activity = listening ? 'think' : programActivity(runs, reading?.phase === 'speaking', failedAt, Date.now());
  const cycle = ACTIVITY_POSES[activity].filter((name) => names.includes(name));
  const animate = picked === null && cycle.length > 1 && !prefersReducedMotion();

  useEffect(() => {
    setFrame(0);
    if (!animate) return;
    const timer = setInterval(() => setFrame((n) => n + 1), ACTIVITY_FRAME_MS[activity]);
    return () => clearInterval(timer);
  }, [animate, activity]);

  if (load.status === 'loading') return <LoadingState />;
  if (load.status === 'error') return <ErrorState text={load.text} onRetry={() => setAttempt((n) => n + 1)} />;

  const followed = cycle.length > 0 ? cycle[frame % cycle.length] : (names[0] ?? 'idle');
  const pose = picked ?? followed;

  return (
    <div class="avatar-page">
      <div class="avatar-card card">
        <Stage manifest={load.manifest} pose={pose} />
        <div class="avatar-caption">
          <span class="avatar-name">Bolli</span>
          <span class="avatar-pose-name" data-testid="avatar-pose" data-pose={pose}>
            {t(POSE_LABELS[pose] ?? 'avatar.pose.idle')}
          </span>
        </div>
      </div>
      <div class="avatar-controls">
        <p class="page-description">{t('avatar.description')}</p>
        <div class="avatar-idle">
          <Button variant={picked === null ? 'primary' : 'secondary'} icon={picked === null ? 'check' : 'play'} onClick={() => setPicked(null)} disabled={picked === null} data-testid="avatar-follow">
            {picked === null ? t('avatar.following') : t('avatar.follow')}
          </Button>
        </div>
        <Dictation onListening={setListening} />
        <h2 class="section-title">{t('avatar.poses')}</h2>
        <div class="avatar-pose-buttons" role="group" aria-label={t('avatar.poses')}>
          {load.manifest.poses.map((entry) => (
            <button
              key={entry.name}
              type="button"
              class={entry.name === picked ? 'avatar-pose-button avatar-pose-button-on' : 'avatar-pose-button'}
              aria-pressed={entry.name === picked ? 'true' : 'false'}
              onClick={() => setPicked(entry.name)}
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
