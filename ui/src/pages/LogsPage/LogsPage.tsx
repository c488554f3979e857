// Logs: the program's stored log entries, newest first, filtered by level,
// area and keyword, paged by raising the limit, and cleared after a confirmation.

import type { JSX } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorText, invoke } from '../../bridge';
import { Button, CommandView, ConfirmDialog, EmptyState, PageHeader, TextInput, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import { asRecords, formatTime, num, text } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import { useDebounced } from '../../lib/useDebounced';
import { areaLabel, levelLabel } from './labels';
import { canLoadMore, LOG_PAGE_SIZE, nextLimit } from './paging';
import './LogsPage.css';

const LEVELS = ['', 'ERROR', 'WARN', 'INFO'] as const;

function levelTone(level: string): string {
  if (level === 'ERROR') return 'badge badge-danger';
  if (level === 'WARN') return 'badge badge-warning';
  return 'badge';
}

export default function LogsPage(): JSX.Element {
  const [level, setLevel] = useState<string>('');
  const [area, setArea] = useState<string>('');
  const [keyword, setKeyword] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [limit, setLimit] = useState(LOG_PAGE_SIZE);
  const [open, setOpen] = useState<string | null>(null);

  const searched = useDebounced(keyword.trim());
  // A new filter starts again from the first page.
  useEffect(() => setLimit(LOG_PAGE_SIZE), [level, area, searched]);
  const query = useMemo(
    () => ({
      level: level || null,
      area: area || null,
      keyword: searched || null,
      limit,
    }),
    [level, area, searched, limit],
  );
  const logs = useCommand<unknown>('list_app_logs', { query }, JSON.stringify(query));
  const areas = useCommand<unknown>('list_app_log_areas');
  const language = getLanguage();

  const clear = async () => {
    setClearing(true);
    try {
      await invoke('clear_app_logs');
      toast.show(t('logs.cleared'), 'success');
      setLimit(LOG_PAGE_SIZE);
      logs.reload();
      areas.reload();
    } catch (reason) {
      toast.show(errorText(reason), 'error');
    } finally {
      setClearing(false);
      setConfirming(false);
    }
  };

  const areaList = areas.state.status === 'ready' && Array.isArray(areas.state.data) ? (areas.state.data as unknown[]).filter((a): a is string => typeof a === 'string') : [];

  return (
    <div class="logs-page">
      <PageHeader
        description={t('logs.description')}
        actions={
          <>
            <Button icon="refresh" label={t('common.refresh')} onClick={logs.reload} />
            <Button icon="trash" onClick={() => setConfirming(true)}>
              {t('logs.clear')}
            </Button>
          </>
        }
      />
      <div class="logs-filters">
        <select class="select" aria-label={t('logs.level')} value={level} onChange={(e) => setLevel((e.currentTarget as HTMLSelectElement).value)}>
          {LEVELS.map((value) => (
            <option key={value} value={value}>
              {value ? levelLabel(value) : t('logs.allLevels')}
            </option>
          ))}
        </select>
        <select class="select" aria-label={t('logs.area')} value={area} onChange={(e) => setArea((e.currentTarget as HTMLSelectElement).value)}>
          <option value="">{t('logs.allAreas')}</option>
          {areaList.map((value) => (
            <option key={value} value={value}>
              {areaLabel(value)}
            </option>
          ))}
        </select>
        <TextInput type="search" class="logs-keyword" value={keyword} onValue={setKeyword} placeholder={t('logs.keyword')} aria-label={t('logs.keyword')} />
      </div>
      <CommandView state={logs.state} onRetry={logs.reload}>
        {(data) => {
          const entries = asRecords(data);
          if (entries.length === 0) return <EmptyState icon="logs" title={t('logs.empty')} />;
          return (
            <div class="card logs-table-wrap">
              <table class="logs-table">
                <thead>
                  <tr>
                    <th scope="col">{t('logs.time')}</th>
                    <th scope="col">{t('logs.level')}</th>
                    <th scope="col">{t('logs.area')}</th>
                    <th scope="col">{t('logs.message')}</th>
                  </tr>
                </thead>
                <tbody>
                  {entries.map((entry) => {
                    const id = text(entry, 'id');
                    const detail = text(entry, 'detail');
                    const requestId = text(entry, 'requestId');
                    const expandable = detail !== '' || requestId !== '';
                    return (
                      <tr key={id} class={expandable ? 'logs-row-expandable' : undefined} onClick={expandable ? () => setOpen(open === id ? null : id) : undefined}>
                        <td class="logs-time">{formatTime(num(entry, 'createdAt'), language)}</td>
                        <td>
                          <span class={levelTone(text(entry, 'level'))}>{levelLabel(text(entry, 'level'))}</span>
                        </td>
                        <td title={text(entry, 'area')}>{areaLabel(text(entry, 'area'))}</td>
                        <td class="logs-message selectable">
                          {text(entry, 'message')}
                          {open === id ? (
                            <div class="logs-detail mono">
                              {requestId ? <div>{t('logs.requestId', { id: requestId })}</div> : null}
                              {detail ? <pre>{detail}</pre> : null}
                            </div>
                          ) : null}
                        </td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
              <div class="logs-footer">
                <span>{t('logs.showing', { count: entries.length })}</span>
                {canLoadMore(entries.length, limit) ? (
                  <Button size="small" onClick={() => setLimit(nextLimit(limit))}>
                    {t('logs.loadMore')}
                  </Button>
                ) : null}
              </div>
            </div>
          );
        }}
      </CommandView>
      <ConfirmDialog
        open={confirming}
        title={t('logs.clearTitle')}
        message={t('logs.clearMessage')}
        confirmLabel={t('logs.clear')}
        danger
        busy={clearing}
        onConfirm={() => void clear()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  );
}
