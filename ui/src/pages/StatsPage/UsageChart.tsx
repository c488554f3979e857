// The usage series as plain SVG bars over a light grid; estimated buckets are
// drawn lighter so rough counts never pass for reported ones.

import type { JSX } from 'preact';
import { getLanguage, t } from '../../i18n';
import { formatNumber } from '../../lib/records';
import { axisTop, layoutBars, type Bucket, type ChartBucket } from './chart';

const WIDTH = 720;
const HEIGHT = 200;
const LEFT = 56;
const BOTTOM = 22;

export function UsageChart({ buckets, bucket }: { buckets: ChartBucket[]; bucket: Bucket }): JSX.Element {
  const language = getLanguage();
  const plotWidth = WIDTH - LEFT;
  const plotHeight = HEIGHT - BOTTOM;
  const bars = layoutBars(buckets, plotWidth, plotHeight);
  const top = axisTop(Math.max(0, ...buckets.map((b) => b.total)));
  const grid = [0, 0.5, 1];
  const first = buckets[0]?.label ?? '';
  const last = buckets[buckets.length - 1]?.label ?? '';
  return (
    <figure class="card stats-chart">
      <svg
        viewBox={`0 0 ${WIDTH} ${HEIGHT}`}
        role="img"
        aria-label={t(bucket === 'hour' ? 'stats.chartLabelHour' : 'stats.chartLabel')}
        preserveAspectRatio="none"
      >
        {grid.map((share) => {
          const y = plotHeight - share * plotHeight;
          return (
            <g key={share} class="stats-grid">
              <line x1={LEFT} x2={WIDTH} y1={y} y2={y} />
              <text x={LEFT - 6} y={y + 4} text-anchor="end">
                {formatNumber(Math.round(top * share), language)}
              </text>
            </g>
          );
        })}
        {bars.map((bar) => (
          <rect
            key={bar.bucket.label}
            class={bar.bucket.estimated > 0 ? 'stats-bar stats-bar-estimated' : 'stats-bar'}
            x={LEFT + bar.x}
            y={bar.y}
            width={bar.width}
            height={bar.height}
            rx={2}
          >
            <title>
              {`${bar.bucket.label}: ${formatNumber(bar.bucket.total, language)}`}
              {bar.bucket.estimated > 0 ? ` (${t('stats.estimatedBucket', { count: bar.bucket.estimated })})` : ''}
            </title>
          </rect>
        ))}
        <text class="stats-axis-label" x={LEFT} y={HEIGHT - 4}>
          {first}
        </text>
        {last !== first ? (
          <text class="stats-axis-label" x={WIDTH} y={HEIGHT - 4} text-anchor="end">
            {last}
          </text>
        ) : null}
      </svg>
    </figure>
  );
}

/** A ranked list (agents or channels) with a bar showing each share of the largest. */
export function RankedList({ title, rows }: { title: string; rows: Array<{ key: string; name: string; detail?: string; total: number }> }): JSX.Element | null {
  if (rows.length === 0) return null;
  const language = getLanguage();
  const max = Math.max(1, ...rows.map((row) => row.total));
  return (
    <section class="stats-ranked">
      <h2 class="section-title">{title}</h2>
      <ul class="list card">
        {rows.map((row) => (
          <li key={row.key} class="list-row stats-ranked-row">
            <span class="list-main">
              <span class="list-title">{row.name}</span>
              {row.detail ? <span class="stats-ranked-detail">{row.detail}</span> : null}
            </span>
            <svg class="stats-ranked-bar" viewBox="0 0 100 8" preserveAspectRatio="none" aria-hidden="true">
              <rect x={0} y={0} width={Math.max(1, (row.total / max) * 100)} height={8} rx={2} />
            </svg>
            <span class="mono stats-ranked-total">{formatNumber(row.total, language)}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
