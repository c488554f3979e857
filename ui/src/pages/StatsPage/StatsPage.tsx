// Statistics: tokens used per day over a chosen range, with totals and the
// agents that used the most.

import type { JSX } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { Button, CommandView, EmptyState, PageHeader } from '../../components';
import { getLanguage, t } from '../../i18n';
import { asRecords, formatNumber, num, text, type JsonRecord } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import { lastDays } from './range';
import './StatsPage.css';

const RANGES = [7, 30, 90] as const;

function Totals({ stats }: { stats: JsonRecord }): JSX.Element {
  const language = getLanguage();
  const tiles: Array<[string, number]> = [
    [t('stats.totalTokens'), num(stats, 'totalTokens') ?? 0],
    [t('stats.promptTokens'), num(stats, 'promptTokens') ?? 0],
    [t('stats.completionTokens'), num(stats, 'completionTokens') ?? 0],
    [t('stats.requests'), num(stats, 'requestCount') ?? 0],
  ];
  return (
    <div class="stats-tiles">
      {tiles.map(([label, value]) => (
        <div key={label} class="card stats-tile">
          <div class="stats-tile-label">{label}</div>
          <div class="stats-tile-value">{formatNumber(value, language)}</div>
        </div>
      ))}
    </div>
  );
}

function DailyBars({ days }: { days: JsonRecord[] }): JSX.Element {
  const language = getLanguage();
  const max = Math.max(1, ...days.map((day) => num(day, 'totalTokens') ?? 0));
  return (
    <div class="card stats-chart" role="img" aria-label={t('stats.chartLabel')}>
      {days.map((day) => {
        const total = num(day, 'totalTokens') ?? 0;
        const label = `${text(day, 'date')}: ${formatNumber(total, language)}`;
        return (
          <div key={text(day, 'date')} class="stats-bar-slot" title={label}>
            <div class="stats-bar" style={{ height: `${Math.max(2, (total / max) * 100)}%` }} />
          </div>
        );
      })}
    </div>
  );
}

export default function StatsPage(): JSX.Element {
  const [range, setRange] = useState<(typeof RANGES)[number]>(7);
  const query = useMemo(() => lastDays(range, new Date()), [range]);
  const { state, reload } = useCommand<unknown>('get_token_usage_stats', { query }, JSON.stringify(query));
  const language = getLanguage();
  return (
    <div class="stats-page">
      <PageHeader
        description={t('stats.description')}
        actions={
          <>
            <div class="segmented" role="group" aria-label={t('stats.range')}>
              {RANGES.map((days) => (
                <button
                  key={days}
                  type="button"
                  class={days === range ? 'segment segment-on' : 'segment'}
                  aria-pressed={days === range ? 'true' : 'false'}
                  onClick={() => setRange(days)}
                >
                  {t('stats.lastDays', { count: days })}
                </button>
              ))}
            </div>
            <Button icon="refresh" label={t('common.refresh')} onClick={reload} />
          </>
        }
      />
      <CommandView state={state} onRetry={reload}>
        {(data) => {
          const stats = (data && typeof data === 'object' ? data : {}) as JsonRecord;
          const days = asRecords(stats.days);
          const agents = asRecords(stats.byAgent);
          return (
            <>
              <Totals stats={stats} />
              {days.length === 0 ? (
                <EmptyState icon="statistics" title={t('stats.empty')} />
              ) : (
                <DailyBars days={days} />
              )}
              {agents.length > 0 ? (
                <section class="stats-agents">
                  <h2 class="section-title">{t('stats.byAgent')}</h2>
                  <ul class="list card">
                    {agents.map((agent) => (
                      <li key={text(agent, 'agentId')} class="list-row">
                        <span class="list-main list-title">{text(agent, 'agentName') || text(agent, 'agentId')}</span>
                        <span class="mono">{formatNumber(num(agent, 'totalTokens') ?? 0, language)}</span>
                      </li>
                    ))}
                  </ul>
                </section>
              ) : null}
            </>
          );
        }}
      </CommandView>
    </div>
  );
}
