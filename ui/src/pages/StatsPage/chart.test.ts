import { describe, expect, it } from 'vitest';
import { axisLabel, axisTop, bucketLabels, fillGaps, layoutBars, statsQuery, tickIndexes, valueAxisWidth } from './chart';

describe('usage chart', () => {
  it.each([
    [0, 1],
    [-5, 1],
    [0.4, 0.5],
    [1, 1],
    [7, 10],
    [12, 20],
    [20, 20],
    [201, 500],
    [999_999, 1_000_000],
  ])('the axis over a largest total of %d ends at %d', (max, top) => {
    expect(axisTop(max)).toBeCloseTo(top);
  });

  it('scales bars to the axis, keeps tiny ones visible and leaves empty ones flat', () => {
    const bars = layoutBars(
      [
        { label: 'a', total: 50, estimated: 0 },
        { label: 'b', total: 100, estimated: 1 },
        { label: 'c', total: 0, estimated: 0 },
        { label: 'd', total: 0.001, estimated: 0 },
      ],
      400,
      200,
    );
    expect(bars.map((b) => b.height)).toEqual([100, 200, 0, 1]);
    expect(bars.map((b) => b.y)).toEqual([100, 0, 200, 199]);
    expect(bars.every((b) => b.x >= 0 && b.x + b.width <= 400)).toBe(true);
    expect(bars[1].x).toBeGreaterThan(bars[0].x + bars[0].width);
  });

  it('draws nothing without buckets or room', () => {
    expect(layoutBars([], 400, 200)).toEqual([]);
    expect(layoutBars([{ label: 'a', total: 1, estimated: 0 }], 0, 200)).toEqual([]);
  });

  it('sends blank filters as null and keeps the rest as chosen', () => {
    expect(
      statsQuery({ startDate: '2024-05-01', endDate: '2024-05-07', bucket: 'hour', agentId: 'agent_1', channelId: ' ', providerId: '' }),
    ).toEqual({ startDate: '2024-05-01', endDate: '2024-05-07', bucket: 'hour', agentId: 'agent_1', channelId: null, providerId: null });
  });
});

describe('buckets of the whole range', () => {
  const range = (startDate: string, endDate: string) => ({ startDate, endDate, startAt: 0, endAt: 0 });

  it('has every local day from the first to the last, across a month end', () => {
    expect(bucketLabels('day', range('2024-02-27', '2024-03-02'))).toEqual(['2024-02-27', '2024-02-28', '2024-02-29', '2024-03-01', '2024-03-02']);
    expect(bucketLabels('day', range('2024-05-01', '2024-05-01'))).toEqual(['2024-05-01']);
    expect(bucketLabels('day', range('', '2024-05-01'))).toEqual([]);
    expect(bucketLabels('day', range('2024-01-01', '2024-12-31'), 10)).toHaveLength(10);
  });

  it('has every local hour from the hour of the start to that of the end', () => {
    const start = new Date(2024, 4, 1, 22, 30).getTime();
    const end = new Date(2024, 4, 2, 1, 59, 59, 999).getTime();
    expect(bucketLabels('hour', { startDate: '', endDate: '', startAt: start, endAt: end })).toEqual([
      '2024-05-01 22:00',
      '2024-05-01 23:00',
      '2024-05-02 00:00',
      '2024-05-02 01:00',
    ]);
  });

  it('puts the program\'s buckets in their places and zero everywhere else', () => {
    const labels = bucketLabels('day', range('2024-05-01', '2024-05-07'));
    const filled = fillGaps([{ label: '2024-05-03', total: 120, estimated: 1 }], labels);
    expect(filled).toHaveLength(7);
    expect(filled.map((b) => b.total)).toEqual([0, 0, 120, 0, 0, 0, 0]);
    expect(filled[2].estimated).toBe(1);
    // A bucket the range does not name still shows, in label order.
    expect(fillGaps([{ label: '2024-04-30', total: 5, estimated: 0 }], labels.slice(0, 2)).map((b) => b.label)).toEqual([
      '2024-04-30',
      '2024-05-01',
      '2024-05-02',
    ]);
  });
});

describe('axes', () => {
  it('labels a few evenly spread buckets, the first and the last always', () => {
    expect(tickIndexes(7, 7)).toEqual([0, 1, 2, 3, 4, 5, 6]);
    expect(tickIndexes(30, 4)).toEqual([0, 10, 19, 29]);
    expect(tickIndexes(1, 5)).toEqual([0]);
    expect(tickIndexes(0, 5)).toEqual([]);
    expect(axisLabel('2024-05-01')).toBe('05-01');
    expect(axisLabel('2024-05-01 13:00')).toBe('05-01 13:00');
  });

  it('leaves room left of the plot for the longest value label', () => {
    expect(valueAxisWidth(['0', '5', '10'])).toBe(36);
    // 11 characters of 11 px type need some 77 px; the old fixed 56 px cut them.
    expect(valueAxisWidth(['0', '5,000,000', '10,000,000'])).toBeGreaterThanOrEqual(80);
  });
});
