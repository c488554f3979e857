// Run steps as the chat shows them: under a stored reply (folded until opened)
// and in the run progress panel of a reply being written. The normal view
// says each step in words; the expert view adds the tool and the program's
// own detail. A finished run never shows a step as running.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t, type MessageKey } from '../../i18n';
import { currentStep, type RunStep } from '../../lib/runs/runFold';
import type { ActiveRun } from '../../lib/runs/runStore';
import { finishedStepStatus, type ReplyOutcome } from './replyOutcome';
import type { RunViewMode } from './runView';
import { formatLatency, readRunSteps, stepDuration } from './sessionModel';
import { detailForExperts, detailInWords, stepLabel } from './stepWords';
import type { JsonRecord } from '../../lib/records';

export interface StepLine {
  label: string;
  detail: string | null;
  status: string;
  skillName: string | null;
  durationMs: number | null;
}

const STATUS_TEXT: Record<string, MessageKey> = {
  running: 'chat.stepRunning',
  done: 'chat.stepDone',
  error: 'chat.stepError',
  cancelled: 'chat.stepCancelled',
};

const STATUS_BADGE: Record<string, string> = {
  running: 'badge badge-accent',
  done: 'badge badge-success',
  error: 'badge badge-danger',
  cancelled: 'badge badge-warning',
};

export function StepList({ steps, mode }: { steps: StepLine[]; mode: RunViewMode }): JSX.Element {
  return (
    <ol class="chat-step-list" data-view={mode} data-testid="chat-step-list">
      {steps.map((step, index) => {
        const statusKey = STATUS_TEXT[step.status];
        const words = mode === 'normal' ? detailInWords(step.detail) : '';
        const raw = mode === 'expert' ? detailForExperts(step.detail) : '';
        const duration = formatLatency(step.durationMs);
        return (
          <li key={index} class={`chat-step chat-step-${step.status}`} data-status={step.status}>
            <span class={STATUS_BADGE[step.status] ?? 'badge'}>{statusKey ? t(statusKey) : step.status}</span>
            <span class="chat-step-label">{stepLabel(step.label, step.status)}</span>
            {mode === 'expert' && step.skillName ? <code class="chat-step-skill">{step.skillName}</code> : null}
            {duration ? <span class="chat-step-time">{duration}</span> : null}
            {words ? <p class="chat-step-detail selectable">{words}</p> : null}
            {raw ? <pre class="chat-step-raw selectable">{raw}</pre> : null}
          </li>
        );
      })}
    </ol>
  );
}

/** The stored steps of a reply, each closed the way the reply ended. */
export function storedStepLines(message: JsonRecord, outcome: ReplyOutcome): StepLine[] {
  return readRunSteps(message).map((step) => ({
    label: step.label,
    detail: step.detail || null,
    status: finishedStepStatus(step.status, outcome),
    skillName: step.skillName || null,
    durationMs: stepDuration(step),
  }));
}

export function StoredRunSteps({ steps, mode }: { steps: StepLine[]; mode: RunViewMode }): JSX.Element | null {
  if (steps.length === 0) return null;
  const failed = steps.filter((step) => step.status === 'error').length;
  return (
    <details class="chat-steps" data-testid="chat-steps">
      <summary>{failed > 0 ? t('chat.runStepsFailed', { count: steps.length, failed }) : t('chat.runSteps', { count: steps.length })}</summary>
      <StepList steps={steps} mode={mode} />
    </details>
  );
}

function liveLines(steps: RunStep[], now: number): StepLine[] {
  return steps.map((step) => ({
    label: step.label,
    detail: step.detail,
    status: step.state,
    skillName: step.skillName,
    durationMs: (step.finishedAt ?? now) - step.startedAt,
  }));
}

/** Seconds since `since`, refreshed every second while shown. */
function useElapsed(since: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return Math.max(0, now - since);
}

/**
 * The run progress panel of a reply being written: its current step and the
 * time so far in one line, the steps below it; folded or open at first as the
 * stored preference says, then as the user leaves it.
 */
export function RunProgressPanel({ run, mode, collapsed }: { run: ActiveRun; mode: RunViewMode; collapsed: boolean }): JSX.Element {
  const elapsed = useElapsed(run.startedAt);
  const step = currentStep(run);
  const status = run.stopping ? t('chat.stopping') : step?.label || t('chat.thinking');
  const lines = liveLines(run.steps, Date.now());
  // Only the first render decides; after that the panel stays as the user left it.
  const openAtFirst = useRef(!collapsed);
  return (
    <details class="chat-progress" open={openAtFirst.current} data-testid="chat-progress">
      <summary role="status" data-testid="chat-live-status">
        <span class="spinner" aria-hidden="true" />
        <span class="chat-progress-status">{status}</span>
        <span class="chat-progress-time">{formatLatency(elapsed)}</span>
        {lines.length > 0 ? <span class="chat-progress-count">{t('chat.runSteps', { count: lines.length })}</span> : null}
      </summary>
      {lines.length > 0 ? <StepList steps={lines} mode={mode} /> : null}
    </details>
  );
}
