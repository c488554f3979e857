import { describe, expect, it } from 'vitest';
import { addMonths, dayText, formatDay, monthGrid, monthTitle, parseDay, weekdayNames } from './calendarDays';

describe('a day in the interface language', () => {
  it.each([
    ['2024-05-01', 'zh', '2024/05/01'],
    ['2024-05-01', 'en', '05/01/2024'],
    ['2024-12-31', 'zh', '2024/12/31'],
    ['2024-02-30', 'zh', ''],
    ['2024-5-1', 'en', ''],
    ['', 'zh', ''],
  ] as const)('%s in %s reads "%s"', (text, language, shown) => {
    expect(formatDay(text, language)).toBe(shown);
  });

  it('names months and weekdays as the language does, the week starting on its own first day', () => {
    expect(monthTitle(2024, 5, 'zh')).toBe('2024年5月');
    expect(monthTitle(2024, 5, 'en')).toBe('May 2024');
    expect(weekdayNames('zh')).toEqual(['一', '二', '三', '四', '五', '六', '日']);
    expect(weekdayNames('en')).toEqual(['Su', 'Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa']);
  });
});

describe('a month laid out in weeks', () => {
  it('starts on the first day of the week on or before the 1st and covers six weeks', () => {
    // 1 May 2024 was a Wednesday.
    const zh = monthGrid(2024, 5, 'zh');
    const en = monthGrid(2024, 5, 'en');
    expect(zh).toHaveLength(42);
    expect(dayText(zh[0].day)).toBe('2024-04-29');
    expect(dayText(en[0].day)).toBe('2024-04-28');
    expect(zh.filter((cell) => cell.inMonth).map((cell) => cell.day.day)).toEqual(Array.from({ length: 31 }, (_, i) => i + 1));
    expect(dayText(zh[41].day)).toBe('2024-06-09');
  });

  it('moves by months within the month it lands in, across years', () => {
    expect(dayText(addMonths(parseDay('2024-01-31')!, 1))).toBe('2024-02-29');
    expect(dayText(addMonths(parseDay('2023-01-31')!, 1))).toBe('2023-02-28');
    expect(dayText(addMonths(parseDay('2024-12-15')!, 1))).toBe('2025-01-15');
    expect(dayText(addMonths(parseDay('2024-01-15')!, -1))).toBe('2023-12-15');
  });
});
