// Geometry of the usage chart, kept apart from the page so it can be checked
// without a browser: bars scaled to a rounded axis top, and the query the
// page's controls describe.

export interface ChartBucket {
  label: string;
  total: number;
  estimated: number;
}

export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
  bucket: ChartBucket;
}

/**
 * A pleasant axis top at or above `max`: 1, 2 or 5 times a power of ten.
 * Zero or less gives 1 so an empty chart still has an axis.
 */
export function axisTop(max: number): number {
  if (!(max > 0)) return 1;
  const power = 10 ** Math.floor(Math.log10(max));
  for (const step of [1, 2, 5, 10]) {
    if (step * power >= max) return step * power;
  }
  return 10 * power;
}

/**
 * One bar per bucket across `width`, each `gap` apart, heights scaled to
 * axisTop of the largest total inside `height`. A bucket with tokens keeps
 * at least one pixel so it never disappears next to a large one.
 */
export function layoutBars(buckets: ChartBucket[], width: number, height: number, gap = 2): Bar[] {
  if (buckets.length === 0 || width <= 0 || height <= 0) return [];
  const top = axisTop(Math.max(0, ...buckets.map((b) => b.total)));
  const slot = width / buckets.length;
  const barWidth = Math.max(1, slot - gap);
  return buckets.map((bucket, index) => {
    const scaled = (Math.max(0, bucket.total) / top) * height;
    const barHeight = bucket.total > 0 ? Math.max(1, scaled) : 0;
    return { x: index * slot + (slot - barWidth) / 2, y: height - barHeight, width: barWidth, height: barHeight, bucket };
  });
}

export type Bucket = 'day' | 'hour';

export interface StatsControls {
  startDate: string;
  endDate: string;
  bucket: Bucket;
  agentId: string;
  channelId: string;
  providerId: string;
}

/** The `query` argument of get_token_usage_stats; an empty filter is sent as null. */
export function statsQuery(controls: StatsControls): Record<string, string | null> {
  const filter = (value: string) => (value.trim() === '' ? null : value);
  return {
    startDate: controls.startDate,
    endDate: controls.endDate,
    bucket: controls.bucket,
    agentId: filter(controls.agentId),
    channelId: filter(controls.channelId),
    providerId: filter(controls.providerId),
  };
}
