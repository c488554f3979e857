// Local calendar ranges for the statistics query ("%Y-%m-%d", both days included).

function localDay(date: Date): string {
  const y = date.getFullYear();
  const m = String(date.getMonth() + 1).padStart(2, '0');
  const d = String(date.getDate()).padStart(2, '0');
  return `${y}-${m}-${d}`;
}

/** The last `days` local days up to and including the day of `now`. */
export function lastDays(days: number, now: Date): { startDate: string; endDate: string } {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (Math.max(1, days) - 1));
  return { startDate: localDay(start), endDate: localDay(now) };
}
