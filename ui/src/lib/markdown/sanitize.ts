// The last gate between a rendered reply and the page: DOMPurify with an
// allow-list of the elements our Markdown produces. Whatever the parser or a
// plugin lets through, no script, event handler, frame, form, style rule or
// outside resource reaches the document: links keep only web, mail and phone
// addresses, and images only data the program holds (raster data: URLs).

import DOMPurify, { type Config } from 'dompurify';

const ALLOWED_TAGS = [
  'a', 'blockquote', 'br', 'button', 'code', 'del', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'img',
  'input', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul',
];

const ALLOWED_ATTR = [
  'alt', 'aria-label', 'checked', 'class', 'data-copy', 'disabled', 'href', 'rel', 'src', 'start', 'style', 'target',
  'title', 'type',
];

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

let hooksInstalled = false;

function installHooks(): void {
  if (hooksInstalled) return;
  hooksInstalled = true;
  DOMPurify.addHook('uponSanitizeAttribute', (node, data) => {
    if (data.attrName === 'style' && !(node.nodeName === 'TD' || node.nodeName === 'TH')) data.keepAttr = false;
    if (data.attrName === 'style' && !TABLE_ALIGN.test(data.attrValue.trim())) data.keepAttr = false;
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
