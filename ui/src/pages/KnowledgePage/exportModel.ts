// The knowledge export as the page asks for it and reports it: the form, the
// "input" of export_knowledge built from it, and the answer read back with
// the number of files the export holds.

import { num, text, type JsonRecord } from '../../lib/records';

export const EXPORT_FORMATS = ['markdown', 'json', 'jsonl', 'txt'] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number];

export type ExportScope = 'all' | 'base' | 'selection';

export interface ExportForm {
  scope: ExportScope;
  baseId: string;
  /** Documents of `baseId` for the selection scope. */
  documentIds: string[];
  formats: ExportFormat[];
  includeMetadata: boolean;
  includeDisabledChunks: boolean;
  includeSourceFiles: boolean;
  includeExternalSourceFiles: boolean;
  zip: boolean;
  /** A chosen folder; null exports into the program's own exports folder. */
  outputDir: string | null;
}

export function newExportForm(baseId: string): ExportForm {
  return {
    scope: 'base',
    baseId,
    documentIds: [],
    formats: ['markdown'],
    includeMetadata: true,
    includeDisabledChunks: false,
    includeSourceFiles: false,
    includeExternalSourceFiles: false,
    zip: false,
    outputDir: null,
  };
}

/** A format switched on or off, the list kept in the fixed order of the formats. */
export function withFormat(formats: readonly ExportFormat[], format: ExportFormat, on: boolean): ExportFormat[] {
  return EXPORT_FORMATS.filter((name) => (name === format ? on : formats.includes(name)));
}

export type ExportProblem = 'format' | 'base' | 'documents';

export function exportProblem(form: ExportForm): ExportProblem | null {
  if (form.formats.length === 0) return 'format';
  if (form.scope !== 'all' && form.baseId === '') return 'base';
  if (form.scope === 'selection' && form.documentIds.length === 0) return 'documents';
  return null;
}

/** The "input" of export_knowledge: every key, in the order the program declares them. */
export function exportInput(form: ExportForm): Record<string, unknown> {
  return {
    scope: form.scope,
    baseId: form.scope === 'base' ? form.baseId : null,
    documentId: null,
    documentIds: form.scope === 'selection' ? [...form.documentIds] : [],
    chunkIds: [],
    formats: [...form.formats],
    includeMetadata: form.includeMetadata,
    includeDisabledChunks: form.includeDisabledChunks,
    includeSourceFiles: form.includeSourceFiles,
    // Files from outside the program's own folder only come along with the others.
    includeExternalSourceFiles: form.includeSourceFiles && form.includeExternalSourceFiles,
    zip: form.zip,
    outputDir: form.outputDir,
  };
}

export interface ExportResultView {
  path: string;
  openedPath: string;
  baseCount: number;
  documentCount: number;
  chunkCount: number;
  sourceFileCount: number;
  zip: boolean;
}

export function readExportResult(value: unknown, zip: boolean): ExportResultView | null {
  const record = (value && typeof value === 'object' ? value : {}) as JsonRecord;
  const path = text(record, 'path');
  if (path === '') return null;
  return {
    path,
    openedPath: text(record, 'openedPath'),
    baseCount: num(record, 'baseCount') ?? 0,
    documentCount: num(record, 'documentCount') ?? 0,
    chunkCount: num(record, 'chunkCount') ?? 0,
    sourceFileCount: num(record, 'sourceFileCount') ?? 0,
    zip,
  };
}

/**
 * The files the export wrote: README.md and manifest.json always; for
 * Markdown one overview, one per base and one per document; one file for
 * each other format; and the copied source files.
 */
export function exportFileCount(result: ExportResultView, formats: readonly ExportFormat[]): number {
  let count = 2 + result.sourceFileCount;
  for (const format of formats) count += format === 'markdown' ? 1 + result.baseCount + result.documentCount : 1;
  return count;
}

/** True when `path` lies in `folder` (or is it); both as the program wrote them. */
export function isInside(path: string, folder: string): boolean {
  const bare = folder.replace(/\/+$/, '');
  if (bare === '') return false;
  return path === bare || path.startsWith(`${bare}/`);
}
