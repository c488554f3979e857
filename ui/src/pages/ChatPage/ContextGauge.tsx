// The context gauge of the open conversation, shown once there is something
// to tell: how full its next request is against the point where earlier
// messages are summarised, said in the user's words (the program's own
// sentence waits in the tooltip), a live note while earlier messages are
// being summarised, and the summary itself, folded until the user opens it.

import type { JSX } from 'preact';
import { getLanguage, t } from '../../i18n';
import { MarkdownContent } from '../../lib/markdown/MarkdownContent';
import { formatNumber, formatTime } from '../../lib/records';
import { contextNote, gaugeLevel, type CompressionEvent, type ContextStatusView, type ContextSummaryView } from './sessionHistory';
import './ContextGauge.css';

function CompressionNote({ event }: { event: CompressionEvent }): JSX.Element {
  if (event.phase === 'started') {
    return (
      <span class="badge badge-accent context-note" role="status" title={event.message}>
        {t('context.compressing')}
      </span>
    );
  }
  if (event.phase === 'failed') {
    return (
      <span class="badge badge-danger context-note" role="status" title={event.message}>
        {t('context.compressFailed')}
      </span>
    );
  }
  return (
    <span class="badge badge-success context-note" role="status" title={event.message}>
      {t('context.compressed')}
    </span>
  );
}

interface ContextGaugeProps {
  status: ContextStatusView | null;
  summary: ContextSummaryView | null;
  compression: CompressionEvent | null;
}

export function ContextGauge({ status, summary, compression }: ContextGaugeProps): JSX.Element | null {
  const note = status ? contextNote(status) : null;
  const gauge = status !== null && (note !== null || compression !== null);
  if (!gauge && !summary) return null;
  const language = getLanguage();
  const words = note === 'due' ? t('context.noteDue') : note === 'filling' ? t('context.noteFilling') : '';
  return (
    <div class="context-strip" data-testid="context-gauge">
      {gauge && status ? (
        <div class={`context-gauge context-gauge-${gaugeLevel(status)}`} title={status.reason}>
          <span class="context-gauge-label">{t('context.gauge')}</span>
          <span
            class="context-gauge-bar"
            role="meter"
            aria-label={t('context.gauge')}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={status.percent}
            aria-valuetext={words || status.reason}
          >
            <span class="context-gauge-fill" style={{ width: `${status.percent}%` }} />
          </span>
          <span class="context-gauge-figure">
            {t('context.gaugeFigure', {
              percent: status.percent,
              chars: formatNumber(status.estimatedPromptChars, language),
              trigger: formatNumber(status.triggerChars, language),
            })}
          </span>
          {words ? <span class="context-gauge-reason">{words}</span> : null}
          {compression ? <CompressionNote event={compression} /> : null}
        </div>
      ) : null}
      {summary ? (
        <details class="context-summary" data-testid="context-summary">
          <summary>
            {t('context.summaryTitle', { count: summary.sourceMessageCount })}
            {summary.updatedAt ? <span class="context-summary-time">{formatTime(summary.updatedAt, language)}</span> : null}
          </summary>
          <MarkdownContent class="context-summary-body selectable" source={summary.summary} />
        </details>
      ) : null}
    </div>
  );
}
