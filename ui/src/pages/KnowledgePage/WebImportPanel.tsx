// Web import into the chosen base: an address and a mode (one page, a GitHub
// repository or file, or the pages of a site under the address), a preview
// of the fetched pages with how sure the extraction was and its notes, the
// pages to keep, and their import one page at a time so progress shows.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, Switch, TextField, toast } from '../../components';
import { t, type MessageKey } from '../../i18n';
import { failureText } from './failure';
import type { BaseView } from './knowledgeModel';
import {
  confidenceLabel,
  pageQuality,
  qualityTone,
  crawlConfig,
  extractorKind,
  DEFAULT_FORM,
  formProblem,
  importable,
  importInput,
  readNote,
  readPreview,
  type PageNote,
  type PreviewPage,
  type PreviewView,
  type WebImportForm,
  type WebImportMode,
} from './webImportModel';
import { showHidden } from '../../lib/visibleText';

const MODES: WebImportMode[] = ['page', 'github', 'site'];

interface Progress {
  done: number;
  total: number;
}

/** A note of the program about a page, in the interface language when the page knows it. */
function noteText(note: PageNote): string {
  switch (note.kind) {
    case 'other':
      return note.text;
    case 'githubFetched':
      return t('webImport.note.githubFetched', { url: note.url });
    case 'readmeBranch':
      return t('webImport.note.readmeBranch', { branch: note.branch });
    default:
      return t(`webImport.note.${note.kind}` as MessageKey);
  }
}

/** Where the text came from, in words; an extractor the page does not know shows as named. */
function extractorText(extractor: string): string {
  const kind = extractorKind(extractor);
  return kind ? t(`webImport.extractor.${kind}` as MessageKey) : extractor;
}

/** A time span as the interface says it: "12 s", "1 min 05 s". */
export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return t('common.elapsedSeconds', { seconds });
  return t('common.elapsedMinutes', { minutes: Math.floor(seconds / 60), seconds: String(seconds % 60).padStart(2, '0') });
}

/** A line that tells the time since `since`, said again every second while shown. */
function Ticking({ since, children }: { since: number; children: (elapsed: string) => string }): JSX.Element {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return <span data-testid="web-import-elapsed">{children(elapsedText(now - since))}</span>;
}

function PageRow({ page, chosen, disabled, onChoose }: {
  page: PreviewPage;
  chosen: boolean;
  disabled: boolean;
  onChoose: (chosen: boolean) => void;
}): JSX.Element {
  const empty = page.markdown.trim() === '';
  const quality = pageQuality(page);
  return (
    <li class="web-import-page" data-testid="web-import-page">
      <label class="web-import-choose">
        <input
          type="checkbox"
          checked={chosen && !empty}
          disabled={disabled || empty}
          onChange={(event) => onChoose((event.currentTarget as HTMLInputElement).checked)}
        />
        <span class="list-main">
          <span class="list-title selectable">{showHidden(page.title || page.url)}</span>
          <span class="list-sub selectable">{page.url}</span>
          <span class="list-sub">
            {t('webImport.pageCounts', { words: page.wordCount, chunks: page.chunkCount })} · {extractorText(page.extractor)}
          </span>
        </span>
      </label>
      <span
        class={`badge badge-${qualityTone(quality)}`}
        title={t('webImport.confidence', { percent: confidenceLabel(page.confidence) })}
        data-testid="web-import-quality"
        data-quality={quality}
      >
        {t(`webImport.quality.${quality}`)}
      </span>
      {page.diagnostics.length > 0 ? (
        <details class="web-import-notes">
          <summary>{t('webImport.diagnostics', { count: page.diagnostics.length })}</summary>
          <ul>
            {page.diagnostics.map((note, index) => <li key={index}>{noteText(readNote(note))}</li>)}
          </ul>
        </details>
      ) : null}
    </li>
  );
}

function SiteOptions({ form, onForm }: { form: WebImportForm; onForm: (changes: Partial<WebImportForm>) => void }): JSX.Element {
  const field = (key: 'maxPages' | 'maxDepth' | 'delayMs', label: string) => (
    <TextField label={label} type="number" min={0} value={form[key]} onValue={(value) => onForm({ [key]: value })} />
  );
  return (
    <div class="web-import-site">
      {field('maxPages', t('webImport.maxPages'))}
      {field('maxDepth', t('webImport.maxDepth'))}
      {field('delayMs', t('webImport.delayMs'))}
      <Switch
        checked={form.respectRobotsTxt}
        onChange={(respectRobotsTxt) => onForm({ respectRobotsTxt })}
        label={t('webImport.robots')}
        showLabel
      />
    </div>
  );
}

export function WebImportPanel({ base, onImported }: { base: BaseView; onImported: () => void }): JSX.Element {
  const [form, setForm] = useState<WebImportForm>(DEFAULT_FORM);
  // When the running preview started; null while none runs.
  const [previewing, setPreviewing] = useState<number | null>(null);
  const [preview, setPreview] = useState<PreviewView | null>(null);
  const [chosen, setChosen] = useState<boolean[]>([]);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [touched, setTouched] = useState(false);
  const cancelAsked = useRef(false);
  const problem = formProblem(form);
  const busy = previewing !== null || progress !== null;
  const toImport = preview ? preview.pages.filter((page, index) => importable(page, chosen[index] ?? false)) : [];

  const update = (changes: Partial<WebImportForm>) => setForm((current) => ({ ...current, ...changes }));

  const runPreview = async () => {
    setTouched(true);
    if (problem) return;
    setPreviewing(Date.now());
    setPreview(null);
    cancelAsked.current = false;
    try {
      const answer = readPreview(await invoke<unknown>('preview_web_crawl', { config: crawlConfig(form) }));
      setPreview(answer);
      setChosen(answer.pages.map((page) => page.selected));
    } catch (reason) {
      if (cancelAsked.current) toast.show(t('webImport.cancelled'), 'info');
      else toast.show(failureText(reason), 'error');
    } finally {
      setPreviewing(null);
    }
  };

  const cancelPreview = async () => {
    cancelAsked.current = true;
    try {
      await invoke('cancel_web_crawl');
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    }
  };

  const runImport = async () => {
    if (!preview || toImport.length === 0) return;
    let chunks = 0;
    let done = 0;
    setProgress({ done, total: toImport.length });
    try {
      for (const page of toImport) {
        const answer = await invoke<{ chunkCount?: unknown }>('import_web_crawl', { input: importInput(preview, page, base.id) });
        chunks += typeof answer?.chunkCount === 'number' ? answer.chunkCount : 0;
        done += 1;
        setProgress({ done, total: toImport.length });
      }
      toast.show(t('webImport.imported', { pages: done, chunks }), 'success');
      setPreview(null);
    } catch (reason) {
      toast.show(t('webImport.importFailed', { done, reason: failureText(reason) }), 'error');
    } finally {
      setProgress(null);
      if (done > 0) onImported();
    }
  };

  const problemText = touched && problem ? t(`webImport.problem.${problem}`) : null;
  return (
    <section class="card web-import" aria-labelledby="web-import-title" data-testid="web-import">
      <h2 id="web-import-title" class="section-title">{t('webImport.title')}</h2>
      <div class="web-import-form">
        <TextField
          label={t('webImport.url')}
          error={problemText}
          hint={t(`webImport.hint.${form.mode}`)}
          type="url"
          value={form.url}
          onValue={(url) => update({ url })}
          placeholder="https://"
          data-testid="web-import-url"
        />
        <div class="web-import-modes" role="radiogroup" aria-label={t('webImport.mode')}>
          {MODES.map((mode) => (
            <label key={mode} class="web-import-mode">
              <input type="radio" name="web-import-mode" checked={form.mode === mode} onChange={() => update({ mode })} />
              {t(`webImport.mode.${mode}`)}
            </label>
          ))}
        </div>
        {form.mode === 'site' ? <SiteOptions form={form} onForm={update} /> : null}
        <Button variant="primary" busy={previewing !== null} disabled={busy} onClick={() => void runPreview()} data-testid="web-import-preview">
          {t('webImport.preview')}
        </Button>
      </div>
      {previewing !== null ? (
        // The program tells nothing until the crawl ends: the time spent and the limit say how far it may go.
        <p class="knowledge-progress" data-testid="web-import-previewing">
          <span class="spinner spinner-small" aria-hidden="true" />
          <Ticking since={previewing}>
            {(elapsed) =>
              form.mode === 'site'
                ? t('webImport.previewingSite', { pages: crawlConfig(form).maxPages as number, elapsed })
                : t('webImport.previewing', { elapsed })
            }
          </Ticking>
          <Button size="small" onClick={() => void cancelPreview()} data-testid="web-import-cancel">
            {t('webImport.cancel')}
          </Button>
        </p>
      ) : null}
      {preview ? (
        <div class="web-import-preview" data-testid="web-import-results">
          <p class="list-sub" role="status">
            {t('webImport.previewSummary', { pages: preview.pages.length, skipped: preview.skippedCount })}
          </p>
          {preview.skipped.length > 0 ? (
            <details class="web-import-skipped" open={preview.pages.length === 0} data-testid="web-import-skipped">
              <summary>{t('webImport.skipped', { count: preview.skipped.length })}</summary>
              <ul>
                {preview.skipped.map((entry, index) => (
                  <li key={index}>
                    <span class="selectable web-import-skipped-url">{entry.url}</span>
                    <span class="selectable">{entry.reason}</span>
                  </li>
                ))}
              </ul>
            </details>
          ) : null}
          {preview.pages.length > 0 ? (
            <ul class="list card" aria-label={t('webImport.pages')}>
              {preview.pages.map((page, index) => (
                <PageRow
                  key={`${index}-${page.url}`}
                  page={page}
                  chosen={chosen[index] ?? false}
                  disabled={busy}
                  onChoose={(value) => setChosen((current) => current.map((old, i) => (i === index ? value : old)))}
                />
              ))}
            </ul>
          ) : null}
          <div class="knowledge-section-head">
            {progress ? (
              <p class="knowledge-progress" role="status" aria-live="polite" data-testid="web-import-progress">
                <span class="spinner spinner-small" aria-hidden="true" />
                {t('webImport.importing', { done: progress.done, total: progress.total })}
              </p>
            ) : <span />}
            <Button
              variant="primary"
              busy={progress !== null}
              disabled={busy || toImport.length === 0}
              onClick={() => void runImport()}
              data-testid="web-import-import"
            >
              {t('webImport.import', { count: toImport.length })}
            </Button>
          </div>
        </div>
      ) : null}
    </section>
  );
}
