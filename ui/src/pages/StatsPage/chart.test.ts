import { describe, expect, it } from 'vitest';
import { axisTop, layoutBars, statsQuery } from './chart';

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
