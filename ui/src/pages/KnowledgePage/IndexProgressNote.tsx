// A line above the bases while the search index is rebuilt after an update:
// searches still answer meanwhile, from the old index, so the page only says
// how far it is. It follows the program's progress event and goes away when
// the rebuild is finished.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { listen } from '../../bridge';
import { getLanguage, t } from '../../i18n';
import { formatNumber } from '../../lib/records';
import { indexPercent, readIndexProgress, type IndexProgress } from './knowledgeModel';

export function IndexProgressNote(): JSX.Element | null {
  const [progress, setProgress] = useState<IndexProgress | null>(null);
  useEffect(
    () =>
      listen('knowledge_index_progress', (payload) => {
        const read = readIndexProgress(payload);
        if (read) setProgress(read.finished ? null : read);
      }),
    [],
  );
  if (!progress) return null;
  const percent = indexPercent(progress);
  const language = getLanguage();
  return (
    <div class="knowledge-progress" role="status" aria-live="polite" data-testid="knowledge-index-progress">
      <progress max={100} value={percent} />
      {t('knowledge.indexRebuilding', {
        percent,
        done: formatNumber(progress.done, language),
        total: formatNumber(progress.total, language),
      })}
    </div>
  );
}
