// The web import as the page handles it: the form turned into the crawl
// configuration, the preview read defensively from the program's answer, and
// the pages sent back for import with the user's choices.

import { asRecords, bool, num, text, type JsonRecord } from '../../lib/records';

export type WebImportMode = 'page' | 'github' | 'site';

export interface WebImportForm {
  url: string;
  mode: WebImportMode;
  maxPages: string;
  maxDepth: string;
  delayMs: string;
  respectRobotsTxt: boolean;
}

export const DEFAULT_FORM: WebImportForm = {
  url: '',
  mode: 'page',
  maxPages: '20',
  maxDepth: '2',
  delayMs: '500',
  respectRobotsTxt: true,
};

/** One fetched page, kept whole so it can be sent back exactly as received. */
export interface PreviewPage {
  url: string;
  title: string;
  markdown: string;
  statusCode: number;
  wordCount: number;
  chunkCount: number;
  selected: boolean;
  extractor: string;
  confidence: number | null;
  diagnostics: string[];
}

/** A URL the crawl left out, and the program's reason. */
export interface SkippedPage {
  url: string;
  reason: string;
}

export interface PreviewView {
  startUrl: string;
  pages: PreviewPage[];
  skippedCount: number;
  skipped: SkippedPage[];
}

export type FormProblem = 'urlRequired' | 'urlScheme' | 'githubHost' | 'number';

function wholeNumber(value: string): number | null {
  const trimmed = value.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const parsed = Number(trimmed);
  return Number.isSafeInteger(parsed) ? parsed : null;
}

/** What keeps the form from being sent, or null. The program checks again. */
export function formProblem(form: WebImportForm): FormProblem | null {
  const url = form.url.trim();
  if (url === '') return 'urlRequired';
  if (!/^https?:\/\//i.test(url)) return 'urlScheme';
  if (form.mode === 'github' && !/^https?:\/\/(raw\.githubusercontent\.com|github\.com)(\/|$|:)/i.test(url)) {
    return 'githubHost';
  }
  if (form.mode === 'site') {
    for (const value of [form.maxPages, form.maxDepth, form.delayMs]) {
      if (wholeNumber(value) === null) return 'number';
    }
  }
  return null;
}

/**
 * The crawl configuration. Only site mode follows links; a single page and a
 * GitHub address are both one fetch (the program recognises GitHub by host).
 */
export function crawlConfig(form: WebImportForm): Record<string, unknown> {
  const site = form.mode === 'site';
  return {
    startUrl: form.url.trim(),
    mode: site ? 'site' : 'page',
    maxPages: site ? (wholeNumber(form.maxPages) ?? 1) : 1,
    maxDepth: site ? (wholeNumber(form.maxDepth) ?? 1) : 1,
    respectRobotsTxt: site ? form.respectRobotsTxt : false,
    delayMs: site ? (wholeNumber(form.delayMs) ?? 0) : 0,
  };
}

function readPage(record: JsonRecord): PreviewPage {
  const diagnostics = Array.isArray(record.diagnostics)
    ? record.diagnostics.filter((note): note is string => typeof note === 'string')
    : [];
  return {
    url: text(record, 'url'),
    title: text(record, 'title'),
    markdown: text(record, 'markdown'),
    statusCode: num(record, 'statusCode') ?? 0,
    wordCount: num(record, 'wordCount') ?? 0,
    chunkCount: num(record, 'chunkCount') ?? 0,
    selected: bool(record, 'selected') ?? false,
    extractor: text(record, 'extractor'),
    confidence: num(record, 'confidence'),
    diagnostics,
  };
}

export function readPreview(value: unknown): PreviewView {
  const record = (value !== null && typeof value === 'object' ? value : {}) as JsonRecord;
  return {
    startUrl: text(record, 'startUrl'),
    pages: asRecords(record.pages).map(readPage),
    skippedCount: num(record, 'skippedCount') ?? 0,
    skipped: asRecords(record.skipped).map((entry) => ({ url: text(entry, 'url'), reason: text(entry, 'reason') })),
  };
}

/** Pages the program would store: chosen, with text. */
export function importable(page: PreviewPage, chosen: boolean): boolean {
  return chosen && page.markdown.trim() !== '';
}

/** The import input for one page, marked selected, so each page is its own call and progress can be shown. */
export function importInput(preview: PreviewView, page: PreviewPage, knowledgeBaseId: string): Record<string, unknown> {
  return {
    knowledgeBaseId,
    startUrl: preview.startUrl,
    pages: [{ ...page, confidence: page.confidence ?? 0, selected: true }],
  };
}

/** Confidence as a whole percentage, or a dash when the program sent none. */
export function confidenceLabel(confidence: number | null): string {
  if (confidence === null || !Number.isFinite(confidence)) return '–';
  return `${Math.round(Math.min(Math.max(confidence, 0), 1) * 100)}%`;
}

export function confidenceTone(confidence: number | null): 'success' | 'warning' | 'danger' {
  if (confidence === null || confidence < 0.4) return 'danger';
  return confidence < 0.7 ? 'warning' : 'success';
}
