// The knowledge bases and documents as the page shows them, read defensively
// from the program's answers, and the small decisions the page makes on them.

import { asRecords, bool, num, text, type JsonRecord } from '../../lib/records';

export const DEFAULT_BASE_ID = 'kb_default';

export interface BaseView {
  id: string;
  name: string;
  description: string;
  documentCount: number;
  chunkCount: number;
  isDefault: boolean;
}

/** The bound a document's reading stopped at before its end. */
export type CutReason = 'pages' | 'characters' | 'time' | 'memory' | 'other';

/** Where a document's reading stopped: the bound, and the pages read of its pages. */
export interface DocumentCut {
  reason: CutReason;
  pagesRead: number;
  pageCount: number;
}

export interface DocumentView {
  id: string;
  title: string;
  fileName: string;
  fileType: string;
  status: 'ready' | 'empty';
  error: string;
  chunkCount: number;
  retrievalEnabled: boolean;
  updatedAt: number | null;
  /** Null for a document read to its end. */
  cut: DocumentCut | null;
}

const CUT_REASONS: readonly CutReason[] = ['pages', 'characters', 'time', 'memory'];

function readCut(value: unknown): DocumentCut | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as JsonRecord;
  const reason = text(record, 'reason');
  return {
    reason: (CUT_REASONS as readonly string[]).includes(reason) ? (reason as CutReason) : 'other',
    pagesRead: num(record, 'pagesRead') ?? 0,
    pageCount: num(record, 'pageCount') ?? 0,
  };
}

function readBase(record: JsonRecord): BaseView {
  const id = text(record, 'id');
  return {
    id,
    name: text(record, 'name'),
    description: text(record, 'description'),
    documentCount: num(record, 'documentCount') ?? 0,
    chunkCount: num(record, 'chunkCount') ?? 0,
    isDefault: id === DEFAULT_BASE_ID,
  };
}

/** The bases in the order the program lists them; rows without an id are left out. */
export function readBases(value: unknown): BaseView[] {
  return asRecords(value).map(readBase).filter((base) => base.id !== '');
}

function readDocument(record: JsonRecord): DocumentView {
  return {
    id: text(record, 'id'),
    title: text(record, 'title'),
    fileName: text(record, 'fileName'),
    fileType: text(record, 'fileType'),
    status: text(record, 'status') === 'empty' ? 'empty' : 'ready',
    error: text(record, 'error'),
    chunkCount: num(record, 'chunkCount') ?? 0,
    retrievalEnabled: bool(record, 'retrievalEnabled') ?? false,
    updatedAt: num(record, 'updatedAt'),
    cut: readCut(record.cut),
  };
}

export function readDocuments(value: unknown): DocumentView[] {
  return asRecords(value).map(readDocument).filter((document) => document.id !== '');
}

/** The base an import went to, from its "knowledge_import_started" event; null for anything else. */
export function importStartedBase(payload: unknown): string | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  return text(payload as JsonRecord, 'knowledgeBaseId') || null;
}

/** A single document as an import or a switch answers it; null for anything else. */
export function readDocumentAnswer(value: unknown): DocumentView | null {
  const [document] = readDocuments([value]);
  return document ?? null;
}

/**
 * The base to show: the one chosen before while it still exists, else the
 * first listed (the default base comes first), else none.
 */
export function pickBase(bases: BaseView[], chosen: string | null): string | null {
  if (chosen !== null && bases.some((base) => base.id === chosen)) return chosen;
  return bases[0]?.id ?? null;
}

/** The name a document is shown under: its title, else its file name. */
export function documentLabel(document: DocumentView): string {
  return document.title || document.fileName;
}

/** A document whose switch can do anything: one without chunks never takes part. */
export function canSwitchRetrieval(document: DocumentView): boolean {
  return document.chunkCount > 0;
}

export type FileKind = 'manual' | 'web' | 'pdf' | 'word' | 'slides' | 'sheet' | 'markdown' | 'text' | 'other';

const FILE_KINDS: Record<string, FileKind> = {
  manual: 'manual',
  web: 'web',
  pdf: 'pdf',
  doc: 'word',
  docx: 'word',
  ppt: 'slides',
  pptx: 'slides',
  xls: 'sheet',
  xlsx: 'sheet',
  csv: 'sheet',
  md: 'markdown',
  markdown: 'markdown',
  txt: 'text',
  text: 'text',
};

/** What kind of document a stored file type is, so the page can say it in words. */
export function fileKind(fileType: string): FileKind {
  return FILE_KINDS[fileType.trim().toLowerCase()] ?? 'other';
}

export const KNOWLEDGE_VIEWS = ['documents', 'items', 'sources', 'export'] as const;
export type KnowledgeView = (typeof KNOWLEDGE_VIEWS)[number];

/** The part of the page an address names ("#/knowledge/sources"); the documents otherwise. */
export function knowledgeView(segment: string | undefined): KnowledgeView {
  return (KNOWLEDGE_VIEWS as readonly string[]).includes(segment ?? '') ? (segment as KnowledgeView) : 'documents';
}

/** How far the rebuild of the search index is, as its event tells it. */
export interface IndexProgress {
  done: number;
  total: number;
  finished: boolean;
}

/** The event's payload; null for anything that is not one. */
export function readIndexProgress(value: unknown): IndexProgress | null {
  const [record] = asRecords([value]);
  if (!record) return null;
  const done = num(record, 'done');
  const total = num(record, 'total');
  const finished = bool(record, 'finished');
  if (done === null || total === null || finished === null) return null;
  return { done, total, finished };
}

/** Whole percent done, never past 100; 0 while nothing is counted. */
export function indexPercent(progress: IndexProgress): number {
  if (progress.total <= 0) return 0;
  return Math.min(100, Math.floor((progress.done * 100) / progress.total));
}
