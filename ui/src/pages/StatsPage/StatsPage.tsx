// Statistics: tokens used per local day or hour over a chosen range (every
// day or hour of it, empty ones as zero), with totals, the agents and channels
// that used the most, and filters by agent, channel and provider. Channels
// are named, never shown by their type keys.

import type { JSX } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { Button, CommandView, DateField, EmptyState, PageHeader } from '../../components';
import { getLanguage, t } from '../../i18n';
import { agentNames, shownAgentName } from '../../lib/agentNames';
import { asRecords, formatNumber, num, text, type JsonRecord } from '../../lib/records';
import { shownData, useCommand } from '../../lib/useCommand';
import { bucketLabels, fillGaps, statsQuery, type Bucket, type StatsControls } from './chart';
import { channelRow } from './names';
import { lastDays } from './range';
import { RankedList, UsageChart } from './UsageChart';
import './StatsPage.css';

const RANGES = [7, 30, 90] as const;

interface Option {
  value: string;
  label: string;
}

function options(records: JsonRecord[], ...labelKeys: string[]): Option[] {
  return records
    .map((record) => ({ value: text(record, 'id'), label: text(record, ...labelKeys, 'id') }))
    .filter((option) => option.value !== '');
}

function useOptions(command: 'list_agents' | 'list_channels' | 'list_model_providers'): JsonRecord[] {
  // Default agents (and the seeded provider) are named in the interface language.
  const { state } = useCommand<unknown>(command, {}, getLanguage());
  return asRecords(shownData(state) ?? []);
}

function Totals({ stats }: { stats: JsonRecord }): JSX.Element {
  const language = getLanguage();
  const tiles: Array<[string, number]> = [
    [t('stats.totalTokens'), num(stats, 'totalTokens') ?? 0],
    [t('stats.promptTokens'), num(stats, 'promptTokens') ?? 0],
    [t('stats.completionTokens'), num(stats, 'completionTokens') ?? 0],
    [t('stats.requests'), num(stats, 'requestCount') ?? 0],
  ];
  const estimated = num(stats, 'estimatedCount') ?? 0;
  return (
    <>
      <div class="stats-tiles">
        {tiles.map(([label, value]) => (
          <div key={label} class="card stats-tile">
            <div class="stats-tile-label">{label}</div>
            <div class="stats-tile-value">{formatNumber(value, language)}</div>
          </div>
        ))}
      </div>
      {estimated > 0 ? <p class="stats-note">{t('stats.estimated', { count: formatNumber(estimated, language) })}</p> : null}
    </>
  );
}

function Select({ label, value, all, choices, onValue }: { label: string; value: string; all: string; choices: Option[]; onValue: (value: string) => void }): JSX.Element {
  return (
    <select class="select" aria-label={label} title={label} value={value} onChange={(e) => onValue((e.currentTarget as HTMLSelectElement).value)}>
      <option value="">{all}</option>
      {choices.map((choice) => (
        <option key={choice.value} value={choice.value}>
          {choice.label}
        </option>
      ))}
    </select>
  );
}

function Report({ stats, bucket, agentNames }: { stats: JsonRecord; bucket: Bucket; agentNames: Map<string, string> }): JSX.Element {
  const days = asRecords(stats.days);
  const agents = asRecords(stats.byAgent).map((agent) => ({
    key: text(agent, 'agentId'),
    name: shownAgentName(agentNames, text(agent, 'agentId'), text(agent, 'agentName', 'agentId')),
    total: num(agent, 'totalTokens') ?? 0,
  }));
  const channels = asRecords(stats.byChannel).map((channel, index) => ({
    // One channel can appear under several stored names, so the id alone is not a key.
    key: `${text(channel, 'channelId')}#${index}`,
    ...channelRow(channel),
    total: num(channel, 'totalTokens') ?? 0,
  }));
  const answered = days.map((day) => ({
    label: text(day, 'date'),
    total: num(day, 'totalTokens') ?? 0,
    estimated: num(day, 'estimatedCount') ?? 0,
  }));
  const range = {
    startDate: text(stats, 'startDate'),
    endDate: text(stats, 'endDate'),
    startAt: num(stats, 'startAt') ?? 0,
    endAt: num(stats, 'endAt') ?? -1,
  };
  const answeredBucket: Bucket = stats.bucket === 'hour' ? 'hour' : stats.bucket === 'day' ? 'day' : bucket;
  const buckets = fillGaps(answered, bucketLabels(answeredBucket, range));
  return (
    <>
      <Totals stats={stats} />
      {answered.length === 0 ? <EmptyState icon="statistics" title={t('stats.empty')} /> : <UsageChart buckets={buckets} bucket={answeredBucket} />}
      <div class="stats-ranked-grid">
        <RankedList title={t('stats.byAgent')} rows={agents} />
        <RankedList title={t('stats.byChannel')} rows={channels} />
      </div>
    </>
  );
}

export default function StatsPage(): JSX.Element {
  const initial = lastDays(7, new Date());
  const [controls, setControls] = useState<StatsControls>({ ...initial, bucket: 'day', agentId: '', channelId: '', providerId: '' });
  const update = (patch: Partial<StatsControls>) => setControls((previous) => ({ ...previous, ...patch }));
  const query = useMemo(() => statsQuery(controls), [controls]);
  const { state, reload } = useCommand<unknown>('get_token_usage_stats', { query }, JSON.stringify(query));

  const agentList = useOptions('list_agents');
  const agents = options(agentList, 'name');
  const providers = options(useOptions('list_model_providers'), 'name');
  const channels = [{ value: 'local', label: t('stats.localChat') }, ...options(useOptions('list_channels'), 'name')];

  return (
    <div class="stats-page">
      <PageHeader
        description={t('stats.description')}
        actions={
          <>
            <div class="segmented" role="group" aria-label={t('stats.range')}>
              {RANGES.map((days) => {
                const range = lastDays(days, new Date());
                const on = range.startDate === controls.startDate && range.endDate === controls.endDate;
                return (
                  <button key={days} type="button" class={on ? 'segment segment-on' : 'segment'} aria-pressed={on ? 'true' : 'false'} onClick={() => update(range)}>
                    {t('stats.lastDays', { count: days })}
                  </button>
                );
              })}
            </div>
            <Button icon="refresh" label={t('common.refresh')} onClick={reload} />
          </>
        }
      />
      <div class="stats-controls">
        <div class="stats-date">
          <span aria-hidden="true">{t('stats.from')}</span>
          <DateField label={t('stats.from')} value={controls.startDate} onValue={(startDate) => update({ startDate })} data-testid="stats-from" />
        </div>
        <div class="stats-date">
          <span aria-hidden="true">{t('stats.to')}</span>
          <DateField label={t('stats.to')} value={controls.endDate} onValue={(endDate) => update({ endDate })} data-testid="stats-to" />
        </div>
        <div class="segmented" role="group" aria-label={t('stats.bucket')}>
          {(['day', 'hour'] as const).map((bucket) => (
            <button
              key={bucket}
              type="button"
              class={bucket === controls.bucket ? 'segment segment-on' : 'segment'}
              aria-pressed={bucket === controls.bucket ? 'true' : 'false'}
              onClick={() => update({ bucket })}
            >
              {t(bucket === 'day' ? 'stats.bucketDay' : 'stats.bucketHour')}
            </button>
          ))}
        </div>
        <Select label={t('stats.agent')} value={controls.agentId} all={t('stats.allAgents')} choices={agents} onValue={(agentId) => update({ agentId })} />
        <Select label={t('stats.channel')} value={controls.channelId} all={t('stats.allChannels')} choices={channels} onValue={(channelId) => update({ channelId })} />
        <Select label={t('stats.provider')} value={controls.providerId} all={t('stats.allProviders')} choices={providers} onValue={(providerId) => update({ providerId })} />
      </div>
      <CommandView state={state} onRetry={reload}>
        {(data) => <Report stats={(data && typeof data === 'object' ? data : {}) as JsonRecord} bucket={controls.bucket} agentNames={agentNames(agentList)} />}
      </CommandView>
    </div>
  );
}
