// The stored history of one conversation: every message with its channel
// details and attachments, and under each reply the steps of the run that
// produced it, folded until the user opens them.

import type { JSX } from 'preact';
import { getLanguage, t, type MessageKey } from '../../i18n';
import { asRecords, formatTime, num, text, type JsonRecord } from '../../lib/records';
import { formatLatency, readRunSteps, stepCounts, type RunStepView, type StepStatus } from './sessionModel';

const STATUS_TEXT: Record<StepStatus, MessageKey | null> = {
  running: 'chat.stepRunning',
  done: 'chat.stepDone',
  error: 'chat.stepError',
  cancelled: 'chat.stepCancelled',
  other: null,
};

const STATUS_BADGE: Record<StepStatus, string> = {
  running: 'badge badge-accent',
  done: 'badge badge-success',
  error: 'badge badge-danger',
  cancelled: 'badge badge-warning',
  other: 'badge',
};

function RunSteps({ steps }: { steps: RunStepView[] }): JSX.Element | null {
  if (steps.length === 0) return null;
  const { count, failed } = stepCounts(steps);
  return (
    <details class="chat-steps">
      <summary>{failed > 0 ? t('chat.runStepsFailed', { count, failed }) : t('chat.runSteps', { count })}</summary>
      <ol class="chat-step-list">
        {steps.map((step, index) => {
          const statusKey = STATUS_TEXT[step.status];
          return (
            <li key={index} class={`chat-step chat-step-${step.status}`}>
              <span class={STATUS_BADGE[step.status]}>{statusKey ? t(statusKey) : '·'}</span>
              <span class="chat-step-label">{step.label}</span>
              {step.latencyMs !== null && step.latencyMs > 0 ? <span class="chat-step-time">{formatLatency(step.latencyMs)}</span> : null}
              {step.detail ? <p class="chat-step-detail selectable">{step.detail}</p> : null}
            </li>
          );
        })}
      </ol>
    </details>
  );
}

function channelNote(message: JsonRecord): string {
  const sender = message.channelSender as JsonRecord | null;
  if (sender && typeof sender === 'object') {
    const name = text(sender, 'senderName', 'senderId');
    const channel = text(sender, 'channelName', 'channelType');
    return name ? t('chat.channelSender', { channel, sender: name }) : t('chat.channelBadge', { channel });
  }
  const delivery = message.channelDelivery as JsonRecord | null;
  if (delivery && typeof delivery === 'object') return t('chat.deliveredTo', { channel: text(delivery, 'channelName', 'channelType') });
  return '';
}

function Attachments({ message }: { message: JsonRecord }): JSX.Element | null {
  const names = [...asRecords(message.attachments), ...asRecords(message.channelAttachments)]
    .map((attachment) => text(attachment, 'fileName'))
    .filter(Boolean);
  if (names.length === 0) return null;
  return (
    <ul class="chat-attachments" aria-label={t('chat.attachments')}>
      {names.map((name, index) => (
        <li key={index} class="badge">
          {name}
        </li>
      ))}
    </ul>
  );
}

function Message({ message }: { message: JsonRecord }): JSX.Element {
  const role = text(message, 'role') || 'assistant';
  const note = channelNote(message);
  const time = formatTime(num(message, 'createdAt'), getLanguage());
  return (
    <li class={`chat-message chat-message-${role}`}>
      <div class="chat-bubble selectable">{text(message, 'content')}</div>
      <Attachments message={message} />
      {role === 'assistant' ? <RunSteps steps={readRunSteps(message)} /> : null}
      <div class="chat-meta">{note ? `${time} · ${note}` : time}</div>
    </li>
  );
}

export function MessageList({ messages }: { messages: JsonRecord[] }): JSX.Element {
  return (
    <ol class="chat-messages" aria-live="polite">
      {messages.map((message) => (
        <Message key={text(message, 'id')} message={message} />
      ))}
    </ol>
  );
}
