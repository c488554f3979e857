// Geometry of the usage chart, kept apart from the page so it can be checked
// without a browser: the buckets of the whole range (the program answers only
// those that hold usage, so the days or hours between are filled in as
// zero), bars scaled to a rounded axis top, room for the axis labels, and the
// query the page's controls describe.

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

/** At most this many buckets are drawn (90 days of hours fit). */
export const MAX_BUCKETS = 24 * 100;

export interface AppliedRange {
  startDate: string;
  endDate: string;
  startAt: number;
  endAt: number;
}

const pad = (n: number) => String(n).padStart(2, '0');

function dayLabel(date: Date): string {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function parseDay(text: string): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  return match ? new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3])) : null;
}

/**
 * The labels of every bucket of the range, as the program writes them: local
 * days "YYYY-MM-DD" from the first to the last day, or local hours
 * "YYYY-MM-DD HH:00" from the hour of the start to the hour of the end. An
 * hour that a clock change repeats is one bucket; one it skips is none.
 */
export function bucketLabels(bucket: Bucket, range: AppliedRange, limit = MAX_BUCKETS): string[] {
  const labels: string[] = [];
  if (bucket === 'day') {
    const first = parseDay(range.startDate);
    const last = parseDay(range.endDate);
    if (!first || !last) return labels;
    const end = dayLabel(last);
    for (let i = 0; labels.length < limit; i++) {
      const label = dayLabel(new Date(first.getFullYear(), first.getMonth(), first.getDate() + i));
      if (label > end) break;
      labels.push(label);
    }
    return labels;
  }
  if (!(range.endAt >= range.startAt)) return labels;
  const hour = new Date(range.startAt);
  hour.setMinutes(0, 0, 0);
  for (let at = hour.getTime(); at <= range.endAt && labels.length < limit; at += 3_600_000) {
    const date = new Date(at);
    const label = `${dayLabel(date)} ${pad(date.getHours())}:00`;
    if (labels[labels.length - 1] !== label) labels.push(label);
  }
  return labels;
}

/** The answered buckets laid over every label of the range, zero where the program had none. */
export function fillGaps(answered: ChartBucket[], labels: string[]): ChartBucket[] {
  const byLabel = new Map(answered.map((bucket) => [bucket.label, bucket]));
  const filled = labels.map((label) => byLabel.get(label) ?? { label, total: 0, estimated: 0 });
  // A bucket outside the computed labels (another time zone's idea of a day) is still shown.
  const known = new Set(labels);
  const extra = answered.filter((bucket) => !known.has(bucket.label));
  return extra.length === 0 ? filled : [...filled, ...extra].sort((a, b) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
}

/** The bucket label as the axis shows it: without the year ("05-01", "05-01 13:00"). */
export function axisLabel(label: string): string {
  return /^\d{4}-/.test(label) ? label.slice(5) : label;
}

/** Up to `count` indexes spread evenly over `length` items, the first and the last included. */
export function tickIndexes(length: number, count: number): number[] {
  if (length <= 0 || count <= 0) return [];
  if (length <= count) return Array.from({ length }, (_, i) => i);
  if (count === 1) return [0];
  const picked = new Set<number>();
  for (let i = 0; i < count; i++) picked.add(Math.round((i * (length - 1)) / (count - 1)));
  return [...picked];
}

/** Room for the longest value label left of the plot, in pixels at the chart's 11 px type. */
export function valueAxisWidth(labels: string[]): number {
  const longest = Math.max(0, ...labels.map((label) => label.length));
  return Math.max(36, Math.ceil(longest * 7) + 12);
}
