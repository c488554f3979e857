import { describe, expect, it } from 'vitest';
import { lastDays } from './range';

describe('statistics range', () => {
  it.each([
    [1, new Date(2024, 2, 10, 23, 59), '2024-03-10', '2024-03-10'],
    [7, new Date(2024, 2, 3, 0, 1), '2024-02-26', '2024-03-03'],
    [30, new Date(2024, 0, 15, 12, 0), '2023-12-17', '2024-01-15'],
    [0, new Date(2024, 5, 1), '2024-06-01', '2024-06-01'],
  ])('the last %i days up to %s run from %s to %s', (days, now, start, end) => {
    expect(lastDays(days, now)).toEqual({ startDate: start, endDate: end });
  });
});
