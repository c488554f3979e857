// The last gate between a rendered reply and the page: DOMPurify with an
// allow-list of the elements our Markdown produces. Whatever the parser or a
// plugin lets through, no script, event handler, frame, form, style rule or
// outside resource reaches the document: links keep only web, mail and phone
// addresses, and images only data the program holds (raster data: URLs).
// Typeset math keeps the few drawing elements and layout styles it is made
// of, and only inside a formula. Characters that reorder or hide text are
// spelt out wherever they stand, code included.

import DOMPurify, { type Config } from 'dompurify';
import { hasHidden, showHidden } from '../visibleText';

const ALLOWED_TAGS = [
  'a', 'blockquote', 'br', 'button', 'code', 'del', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'img',
  'input', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul',
  'svg', 'path', 'line',
];

const ALLOWED_ATTR = [
  'alt', 'aria-hidden', 'aria-label', 'checked', 'class', 'data-copy', 'disabled', 'href', 'rel', 'src', 'start', 'style',
  'target', 'title', 'type',
  // the drawing attributes of a formula's strokes
  'viewBox', 'preserveAspectRatio', 'width', 'height', 'd', 'x1', 'x2', 'y1', 'y2', 'stroke-width',
];

/** Elements that exist only as parts of a typeset formula. */
const MATH_ONLY_TAGS = new Set(['svg', 'path', 'line']);
const MATH_ONLY_ATTRS = new Set(['viewbox', 'preserveaspectratio', 'width', 'height', 'd', 'x1', 'x2', 'y1', 'y2', 'stroke-width']);
/** The layout properties a formula's spans are drawn with. */
const MATH_STYLE_PROPERTIES = new Set([
  'height', 'width', 'min-width', 'max-width', 'vertical-align', 'top', 'bottom', 'left', 'right',
  'margin-left', 'margin-right', 'margin-top', 'margin-bottom',
  'padding-left', 'padding-right', 'padding-top', 'padding-bottom',
  'border-width', 'border-style', 'border-color', 'border-top-width', 'border-bottom-width', 'border-left-width',
  'border-right-width', 'color', 'background-color',
]);
/** Lengths, keywords and colours: nothing that loads, runs or reaches outside the formula. */
const MATH_STYLE_VALUE = /^[-+#%.\w\s]+$/;

/** Addresses a link may open, through the desktop's opener. */
export const LINK_ADDRESS = /^(?:https?:|mailto:|tel:)/i;
/** Images the page may show: pictures carried inside the text itself. */
export const HELD_IMAGE = /^data:image\/(?:png|jpe?g|gif|webp);base64,[a-z0-9+/=\s]+$/i;
/** The one inline style our tables use. */
const TABLE_ALIGN = /^text-align:\s*(?:left|right|center);?$/i;

const CONFIG: Config = {
  ALLOWED_TAGS,
  ALLOWED_ATTR,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
};

function insideMath(node: Node): boolean {
  const element = node.nodeType === 1 ? (node as Element) : node.parentElement;
  return !!element?.closest('.katex, .katex-error');
}

/** Longest length a formula's layout may use: a big matrix fits, a page-high strut does not. */
export const MATH_LENGTH_LIMIT_EM = 100;

function clampLengths(value: string): string {
  return value.replace(/(-?\d*\.?\d+)em\b/g, (_all, number: string) => {
    const length = Math.max(-MATH_LENGTH_LIMIT_EM, Math.min(MATH_LENGTH_LIMIT_EM, Number(number)));
    return `${length}em`;
  });
}

/**
 * The declarations of a formula's style attribute that may stay, or "" for
 * none: layout properties with plain lengths, keywords and colours, every
 * length held within MATH_LENGTH_LIMIT_EM (the typesetter caps the sizes a
 * formula names, but not the offsets of \raisebox or a negative \kern).
 */
export function mathStyle(value: string): string {
  return value
    .split(';')
    .map((declaration) => declaration.trim())
    .filter((declaration) => {
      const colon = declaration.indexOf(':');
      if (colon <= 0) return false;
      const property = declaration.slice(0, colon).trim().toLowerCase();
      const shown = declaration.slice(colon + 1).trim();
      return MATH_STYLE_PROPERTIES.has(property) && MATH_STYLE_VALUE.test(shown) && !/url|expression|var|env|attr/i.test(shown);
    })
    .map(clampLengths)
    .join(';');
}

function keptStyle(node: Element, value: string): string | null {
  if ((node.nodeName === 'TD' || node.nodeName === 'TH') && TABLE_ALIGN.test(value.trim())) return value;
  if (!insideMath(node)) return null;
  const kept = mathStyle(value);
  return kept === '' ? null : kept;
}

let hooksInstalled = false;

function installHooks(): void {
  if (hooksInstalled) return;
  hooksInstalled = true;
  DOMPurify.addHook('uponSanitizeElement', (node, data) => {
    if (node.nodeType === 3 && node.textContent !== null && hasHidden(node.textContent)) {
      node.textContent = showHidden(node.textContent);
      return;
    }
    if (MATH_ONLY_TAGS.has(data.tagName) && !insideMath(node)) node.parentNode?.removeChild(node);
  });
  DOMPurify.addHook('uponSanitizeAttribute', (node, data) => {
    if (data.attrName === 'style') {
      const kept = keptStyle(node, data.attrValue);
      if (kept === null) data.keepAttr = false;
      else data.attrValue = kept;
    }
    if (MATH_ONLY_ATTRS.has(data.attrName) && !MATH_ONLY_TAGS.has(node.nodeName.toLowerCase())) data.keepAttr = false;
  });
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    const element = node as Element;
    switch (element.nodeName) {
      case 'A': {
        const href = element.getAttribute('href') ?? '';
        if (!LINK_ADDRESS.test(href.trim())) {
          element.removeAttribute('href');
          element.removeAttribute('target');
          element.removeAttribute('rel');
          break;
        }
        // A new-window link is handed to the desktop's browser by the shell.
        element.setAttribute('target', '_blank');
        element.setAttribute('rel', 'noopener noreferrer nofollow');
        break;
      }
      case 'IMG': {
        const src = element.getAttribute('src') ?? '';
        if (!HELD_IMAGE.test(src.trim())) element.removeAttribute('src');
        break;
      }
      case 'INPUT':
        if (element.getAttribute('type') !== 'checkbox') element.removeAttribute('type');
        element.setAttribute('disabled', '');
        break;
      case 'BUTTON':
        element.setAttribute('type', 'button');
        break;
      default:
        break;
    }
  });
}

/** The HTML with everything outside the allow-list removed. Needs a DOM (the page, or jsdom in tests). */
export function sanitizeHtml(html: string): string {
  installHooks();
  return DOMPurify.sanitize(html, CONFIG) as string;
}
