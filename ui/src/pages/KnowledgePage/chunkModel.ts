// A document's chunks as the page shows and edits them, read defensively from
// the program's answers.

import { asRecords, bool, num, text, type JsonRecord } from '../../lib/records';

export interface ChunkView {
  id: string;
  documentId: string;
  title: string;
  content: string;
  /** The text as the import stored it; an edit never changes it. */
  originalContent: string;
  pageNumber: number | null;
  chunkIndex: number;
  enabled: boolean;
}

/** A string field exactly as sent ("" when absent): chunk texts keep their blanks. */
function raw(record: JsonRecord, key: string): string {
  const value = record[key];
  return typeof value === 'string' ? value : '';
}

function readChunkRecord(record: JsonRecord): ChunkView {
  return {
    id: text(record, 'id'),
    documentId: text(record, 'documentId'),
    title: raw(record, 'title'),
    content: raw(record, 'content'),
    originalContent: raw(record, 'originalContent'),
    pageNumber: num(record, 'pageNumber'),
    chunkIndex: num(record, 'chunkIndex') ?? 0,
    enabled: bool(record, 'enabled') ?? false,
  };
}

/** The chunks in the program's order (by index); rows without an id are left out. */
export function readChunks(value: unknown): ChunkView[] {
  return asRecords(value).map(readChunkRecord).filter((chunk) => chunk.id !== '');
}

/** One chunk as an update answers it; null for anything else. */
export function readChunk(value: unknown): ChunkView | null {
  return readChunks([value])[0] ?? null;
}

/** True when the text was changed after the import (there is an original to go back to). */
export function isEdited(chunk: ChunkView): boolean {
  return chunk.originalContent !== '' && chunk.content.trim() !== chunk.originalContent.trim();
}

/** What the program refuses: a title or text that is blank once trimmed. */
export function chunkProblem(title: string, content: string): 'required' | null {
  return title.trim() === '' || content.trim() === '' ? 'required' : null;
}

/** The "input" of update_knowledge_chunk: all three fields, always. */
export function chunkInput(title: string, content: string, enabled: boolean): { title: string; content: string; enabled: boolean } {
  return { title, content, enabled };
}
