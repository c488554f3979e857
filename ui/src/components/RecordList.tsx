// A plain list of records in a card: title, a line below, badges and actions.

import type { ComponentChildren, JSX } from 'preact';
import { showHidden } from '../lib/visibleText';

export interface RecordRow {
  id: string;
  title: string;
  subtitle?: string;
  badges?: Array<{ text: string; tone?: 'accent' | 'success' | 'danger' | 'warning' }>;
  trailing?: ComponentChildren;
}

/** `wrap` lets the line below a title run to more lines instead of ending in "…". */
export function RecordList({ rows, label, wrap = false }: { rows: RecordRow[]; label: string; wrap?: boolean }): JSX.Element {
  return (
    <ul class="list card" aria-label={label}>
      {rows.map((row) => (
        <li key={row.id} class="list-row">
          <div class="list-main">
            <div class="list-title selectable">{typeof row.title === 'string' ? showHidden(row.title) : row.title}</div>
            {row.subtitle ? <div class={wrap ? 'list-sub list-sub-wrap' : 'list-sub'}>{row.subtitle}</div> : null}
          </div>
          {row.badges?.map((badge) => (
            <span key={badge.text} class={badge.tone ? `badge badge-${badge.tone}` : 'badge'}>
              {badge.text}
            </span>
          ))}
          {row.trailing}
        </li>
      ))}
    </ul>
  );
}
