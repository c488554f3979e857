// Math in Markdown: $…$ and \(…\) inline, $$…$$ and \[…\] on their own lines,
// typeset by KaTeX. The typesetter is large and most replies hold no math, so
// it is fetched the first time a formula is met; until it arrives the formula
// shows as its source, and every Markdown view draws again once it is there
// (`mathStore` changes). KaTeX runs with trust off (no links, classes, styles
// or pictures from the formula) and with limits on macro expansion and sizes,
// and its output still passes the sanitiser like everything else.

import type MarkdownIt from 'markdown-it';
import { tex } from '@mdit/plugin-tex';
import { createStore } from '../store';

interface Engine {
  renderToString(source: string, options: Record<string, unknown>): string;
}

const OPTIONS = {
  output: 'html',
  throwOnError: false,
  trust: false,
  strict: 'ignore',
  // A macro that expands itself would otherwise hold the page.
  maxExpand: 1000,
  // Sizes a formula asks for (\rule, \raisebox, \kern) stay within a line or two.
  maxSize: 10,
};

let engine: Engine | null = null;
let loading: Promise<void> | null = null;

/** Counts the typesetter's arrivals: 0 until it is loaded, then 1. */
export const mathStore = createStore(0);

/** Fetches the typesetter once; a failed fetch leaves formulas as source and may be tried again. */
export function loadMath(): Promise<void> {
  loading ??= import('./katexEngine').then(
    (module) => {
      engine = module.default as Engine;
      mathStore.set(mathStore.get() + 1);
    },
    (reason: unknown) => {
      loading = null;
      console.info('math typesetter not loaded:', reason);
    },
  );
  return loading;
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"]/g, (char) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[char] as string);
}

function wrap(inner: string, source: string, display: boolean, pending: boolean): string {
  const tag = display ? 'div' : 'span';
  const classes = ['md-math', display ? 'md-math-display' : '', pending ? 'md-math-source' : ''].filter(Boolean).join(' ');
  return `<${tag} class="${classes}" aria-label="${escapeHtml(source.trim())}">${inner}</${tag}>`;
}

/** One formula as HTML: typeset when the typesetter is here, else its source. */
export function renderTex(source: string, display: boolean): string {
  if (engine) {
    try {
      return wrap(engine.renderToString(source, { ...OPTIONS, displayMode: display }), source, display, false);
    } catch {
      // KaTeX reports formula errors in its output; what still throws is shown as written.
    }
  } else {
    void loadMath();
  }
  const written = display ? `$$${source}$$` : `$${source}$`;
  return wrap(escapeHtml(written), source, display, true);
}

/** Adds the math rules to a Markdown parser. */
export function addMath(md: MarkdownIt): void {
  md.use(tex, { delimiters: 'all', render: renderTex });
}
