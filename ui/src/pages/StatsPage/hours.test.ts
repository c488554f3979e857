// Hour buckets across clock changes, in a zone that has them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { bucketLabels } from './chart';

const zone = process.env.TZ;
beforeAll(() => {
  process.env.TZ = 'Europe/Berlin';
});
afterAll(() => {
  process.env.TZ = zone;
});

describe('hour buckets over a clock change', () => {
  const hours = (startAt: number, endAt: number) => bucketLabels('hour', { startDate: '', endDate: '', startAt, endAt });

  it('skips the hour the clocks jump over', () => {
    // 2024-03-31 01:00 UTC+1 to 03:59 UTC+2: 02:00 does not exist.
    expect(hours(Date.UTC(2024, 2, 31, 0, 0), Date.UTC(2024, 2, 31, 1, 59))).toEqual(['2024-03-31 01:00', '2024-03-31 03:00']);
  });

  it('counts the hour the clocks repeat once', () => {
    // 2024-10-27: 02:00 local comes twice (UTC 00:00 and 01:00).
    expect(hours(Date.UTC(2024, 9, 27, 0, 0), Date.UTC(2024, 9, 27, 2, 30))).toEqual([
      '2024-10-27 02:00',
      '2024-10-27 03:00',
    ]);
  });
});
