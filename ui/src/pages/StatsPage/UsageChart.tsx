// The usage series as plain SVG bars over a light grid, drawn at the width
// the page gives it (so its type is never stretched or cut off). Buckets
// without usage keep a flat mark on the base line; estimated buckets are
// drawn lighter so rough counts never pass for reported ones.

import type { JSX, RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { getLanguage, t } from '../../i18n';
import { formatNumber } from '../../lib/records';
import { axisLabel, axisTop, layoutBars, tickIndexes, valueAxisWidth, type Bucket, type ChartBucket } from './chart';

const DEFAULT_WIDTH = 720;
const HEIGHT = 220;
const TOP = 10;
const BOTTOM = 24;
const RIGHT = 8;
/** Width one axis label needs, so labels never run into each other. */
const TICK_ROOM = 86;

/** The rendered width of the element, following resizes. */
function useWidth(): [RefObject<HTMLDivElement>, number] {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(DEFAULT_WIDTH);
  useEffect(() => {
    const node = ref.current;
    if (!node) return;
    const measure = () => setWidth(Math.max(240, Math.floor(node.clientWidth)));
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(node);
    return () => observer.disconnect();
  }, []);
  return [ref, width];
}

export function UsageChart({ buckets, bucket }: { buckets: ChartBucket[]; bucket: Bucket }): JSX.Element {
  const language = getLanguage();
  const [ref, width] = useWidth();
  const top = axisTop(Math.max(0, ...buckets.map((b) => b.total)));
  const grid = [0, 0.5, 1];
  const valueLabels = grid.map((share) => formatNumber(Math.round(top * share), language));
  const left = valueAxisWidth(valueLabels);
  const plotWidth = Math.max(1, width - left - RIGHT);
  const plotHeight = HEIGHT - TOP - BOTTOM;
  const bars = layoutBars(buckets, plotWidth, plotHeight);
  const ticks = tickIndexes(buckets.length, Math.max(2, Math.floor(plotWidth / TICK_ROOM)));
  return (
    <figure class="card stats-chart">
      <div class="stats-chart-plot" ref={ref}>
        <svg
          width={width}
          height={HEIGHT}
          viewBox={`0 0 ${width} ${HEIGHT}`}
          role="img"
          aria-label={t(bucket === 'hour' ? 'stats.chartLabelHour' : 'stats.chartLabel')}
          data-testid="stats-chart"
        >
          {grid.map((share, index) => {
            const y = TOP + plotHeight - share * plotHeight;
            return (
              <g key={share} class="stats-grid">
                <line x1={left} x2={width - RIGHT} y1={y} y2={y} />
                <text x={left - 6} y={y + 4} text-anchor="end">
                  {valueLabels[index]}
                </text>
              </g>
            );
          })}
          {bars.map((bar) => {
            const empty = bar.bucket.total <= 0;
            const classes = ['stats-bar', empty ? 'stats-bar-empty' : '', bar.bucket.estimated > 0 ? 'stats-bar-estimated' : ''].filter(Boolean).join(' ');
            return (
              <rect
                key={bar.bucket.label}
                class={classes}
                x={left + bar.x}
                // An empty bucket keeps a flat mark so its place in the series shows.
                y={TOP + (empty ? plotHeight - 1 : bar.y)}
                width={bar.width}
                height={empty ? 1 : bar.height}
                rx={empty ? 0 : 2}
                data-label={bar.bucket.label}
                data-total={bar.bucket.total}
              >
                <title>
                  {`${bar.bucket.label}: ${formatNumber(bar.bucket.total, language)}`}
                  {bar.bucket.estimated > 0 ? ` (${t('stats.estimatedBucket', { count: bar.bucket.estimated })})` : ''}
                </title>
              </rect>
            );
          })}
          {ticks.map((index) => {
            const bar = bars[index];
            if (!bar) return null;
            const first = index === 0;
            const last = index === bars.length - 1 && bars.length > 1;
            const center = left + bar.x + bar.width / 2;
            // The outer labels line up with the plot's edges instead of hanging past them.
            const x = first ? left : last ? width - RIGHT : center;
            return (
              <text key={index} class="stats-axis-label" x={x} y={HEIGHT - 6} text-anchor={first ? 'start' : last ? 'end' : 'middle'}>
                {axisLabel(bar.bucket.label)}
              </text>
            );
          })}
        </svg>
      </div>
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
