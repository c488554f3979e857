// Model and user Markdown on the page: the sanitised blocks of the renderer,
// each its own element so a growing reply only replaces its last block, and
// the copy buttons of code blocks, handled here for every block at once.

import type { JSX } from 'preact';
import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { t } from '../../i18n';
import { copyText } from '../clipboard';
import { useStore } from '../store';
import { mathStore } from './math';
import { GrowingMarkdown, grownIsWhole, keepRendered, renderMarkdownBlocks } from './render';
import { STEPPED_FROM } from './stored';
import { StoredText } from './StoredText';
import './markdown.css';

/** How long a copy button says "Copied". */
export const COPIED_NOTE_MS = 1500;
/** Performance-measure names of a live reply's render, read by the rendering benchmark: the Markdown work alone, and the whole update up to the changed DOM. */
export const LIVE_RENDER_MEASURE = 'veltrin-markdown-live';
export const LIVE_UPDATE_MEASURE = 'veltrin-markdown-live-update';

/** Measures kept before the oldest are let go: the timeline keeps every entry until cleared. */
export const KEPT_MEASURES = 5000;
let measures = 0;

function measure(name: string, start: number): void {
  try {
    if (++measures > KEPT_MEASURES) {
      performance.clearMeasures(LIVE_RENDER_MEASURE);
      performance.clearMeasures(LIVE_UPDATE_MEASURE);
      measures = 1;
    }
    performance.measure(name, { start, end: performance.now() });
  } catch {
    // an engine without measure options records nothing
  }
}

interface MarkdownContentProps {
  source: string;
  class?: string;
  /** A reply still being written: its render time is measured. */
  live?: boolean;
  /** The live reply has its whole text: what was drawn is kept for the stored copy. */
  finished?: boolean;
  /**
   * A stored text longer than STEPPED_FROM is drawn in steps, and folded when
   * longer still (see StoredText), unless it takes over the blocks its live
   * reply drew.
   */
  stepped?: boolean;
  'data-testid'?: string;
}

function onCopyClick(event: MouseEvent): void {
  const target = event.target instanceof Element ? event.target.closest<HTMLButtonElement>('button[data-copy]') : null;
  if (!target) return;
  event.preventDefault();
  const code = target.closest('.md-code')?.querySelector('code')?.textContent ?? '';
  void copyText(code).then((copied) => {
    target.textContent = copied ? t('markdown.copied') : t('markdown.copyFailed');
    target.classList.toggle('md-copy-done', copied);
    setTimeout(() => {
      target.textContent = t('markdown.copyCode');
      target.classList.remove('md-copy-done');
    }, COPIED_NOTE_MS);
  });
}

export function MarkdownContent({ source, class: className, live = false, finished = false, stepped = false, ...rest }: MarkdownContentProps): JSX.Element {
  const started = useRef(0);
  const growing = useRef<GrowingMarkdown | null>(null);
  // The live reply's last blocks and their text: the stored copy that takes
  // this element over keeps them when its text is the same.
  const grown = useRef<{ source: string; blocks: string[]; whole: boolean } | null>(null);
  // Formulas drawn as source before the typesetter arrived are drawn again.
  const mathVersion = useStore(mathStore);
  const grownWith = useRef(mathVersion);
  if (live && typeof performance !== 'undefined') started.current = performance.now();
  const blocks = useMemo(() => {
    if (grownWith.current !== mathVersion) {
      growing.current = null;
      grown.current = null;
    }
    grownWith.current = mathVersion;
    if (!live) {
      growing.current = null;
      const kept = grown.current;
      grown.current = null;
      if (kept !== null && kept.whole && kept.source === source && grownIsWhole(source)) return kept.blocks;
      // Drawn by StoredText: rendering it whole here would hold the frame for as long as the text is long.
      if (stepped && source.length > STEPPED_FROM) return null;
      return renderMarkdownBlocks(source);
    }
    growing.current ??= new GrowingMarkdown();
    const rendered = growing.current.render(source, finished);
    grown.current = { source, blocks: rendered, whole: growing.current.whole };
    if (typeof performance !== 'undefined' && typeof performance.measure === 'function') measure(LIVE_RENDER_MEASURE, started.current);
    return rendered;
  }, [source, live, finished, stepped, mathVersion]);

  useLayoutEffect(() => {
    if (live && typeof performance !== 'undefined' && typeof performance.measure === 'function') measure(LIVE_UPDATE_MEASURE, started.current);
  });
  useLayoutEffect(() => {
    if (live && finished && grown.current?.whole && blocks) keepRendered(source, blocks);
  }, [live, finished, source, blocks]);

  const classes = className ? `markdown ${className}` : 'markdown';
  if (blocks === null) return <StoredText source={source} markdown class={classes} onClick={onCopyClick} data-testid={rest['data-testid']} />;
  return (
    <div class={classes} onClick={onCopyClick} data-testid={rest['data-testid']}>
      {blocks.map((html, index) => (
        <div key={index} class="md-block" dangerouslySetInnerHTML={{ __html: html }} />
      ))}
    </div>
  );
}
