// Where the tools that work across the chosen base attach: search, typed
// knowledge items and export. Each lives in a component of its own and is
// mounted here with the base it works on.

import type { JSX } from 'preact';
import type { BaseView } from './knowledgeModel';

export function KnowledgeTools(_props: { base: BaseView; onChanged: () => void }): JSX.Element | null {
  return null;
}

/** Per-document views (a document's chunks) shown under its row; none yet. */
export function documentExtras(): null {
  return null;
}
