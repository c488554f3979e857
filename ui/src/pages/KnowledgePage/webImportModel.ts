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

export type PageQuality = 'good' | 'fair' | 'poor' | 'empty';

/** Extractors that found the page's own main part: what they give is clean, however short. */
const CLEAN_KINDS: ReadonlySet<ExtractorKind> = new Set(['article', 'main', 'readme', 'githubFile', 'plainText']);

/**
 * How the page's text came out, in words. The program's confidence falls
 * with the length of the text, so a short page read from its article or
 * main part is clean whatever the number says; the number judges only the
 * text pieced together from the page (readable blocks, the whole body).
 */
export function pageQuality(page: Pick<PreviewPage, 'confidence' | 'extractor' | 'markdown'>): PageQuality {
  const kind = extractorKind(page.extractor);
  if (page.markdown.trim() === '' || kind === 'empty') return 'empty';
  if (kind !== null && CLEAN_KINDS.has(kind)) return 'good';
  const confidence = page.confidence ?? 0;
  if (kind === 'wholePage') return confidence >= 0.4 ? 'fair' : 'poor';
  return confidence >= 0.7 ? 'good' : confidence >= 0.4 ? 'fair' : 'poor';
}

/** The badge tone of a quality: only a page without text is marked as a fault. */
export function qualityTone(quality: PageQuality): 'success' | 'warning' | 'danger' {
  return quality === 'good' ? 'success' : quality === 'empty' ? 'danger' : 'warning';
}

/** What part of the page the text came from, by the program's extractor names. */
export type ExtractorKind = 'article' | 'main' | 'readable' | 'wholePage' | 'empty' | 'readme' | 'githubFile' | 'plainText';

const EXTRACTOR_KINDS: Record<string, ExtractorKind> = {
  'html/article': 'article',
  'html/entry-content': 'article',
  'html/markdown-body': 'article',
  'html/main': 'main',
  'html/role-main': 'main',
  'html/readability': 'readable',
  'html/body-fallback': 'wholePage',
  'html/empty': 'empty',
  'github/embedded-readme': 'readme',
  'github/readme-api': 'readme',
  'github/readme-raw': 'readme',
  'github/raw': 'githubFile',
  'github/blob-raw': 'githubFile',
  'text/raw': 'plainText',
};

/** The kind of an extractor name, or null for one the page does not know. */
export function extractorKind(extractor: string): ExtractorKind | null {
  return EXTRACTOR_KINDS[extractor] ?? null;
}

/** A note the program writes about a page, recognised so it can be said in the interface language. */
export type PageNote =
  | { kind: 'semantic' | 'readable' | 'wholePage' | 'empty' | 'tooShort' | 'plainText' | 'embeddedReadme' }
  | { kind: 'githubFetched'; url: string }
  | { kind: 'readmeBranch'; branch: string }
  | { kind: 'other'; text: string };

const FIXED_NOTES: Record<string, PageNote['kind']> = {
  'Extracted a semantic content candidate from HTML.': 'semantic',
  'Extracted the highest-scoring readable HTML candidate.': 'readable',
  'Used cleaned full-page body as a fallback.': 'wholePage',
  'No usable HTML content candidate was found.': 'empty',
  'Extracted content was too short or had no body text to chunk.': 'tooShort',
  'Imported text-like response directly.': 'plainText',
  'Extracted GitHub README from embedded page data.': 'embeddedReadme',
};

export function readNote(note: string): PageNote {
  const fixed = FIXED_NOTES[note.trim()];
  if (fixed) return { kind: fixed } as PageNote;
  const fetched = /^Fetched GitHub content from (.+)\.$/.exec(note.trim());
  if (fetched) return { kind: 'githubFetched', url: fetched[1] };
  const branch = /^Fetched README through GitHub API on branch (.+)\.$/.exec(note.trim());
  if (branch) return { kind: 'readmeBranch', branch: branch[1] };
  return { kind: 'other', text: note };
}
