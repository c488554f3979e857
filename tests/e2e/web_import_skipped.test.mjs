// End to end: a web import preview that fetches nothing says why. The start
// page is a 404 in one look and a body over the size cap in the other; the
// skipped list opens by itself and names the address with the crawl's reason.
// Screenshots are kept for both languages and themes, at the normal and the
// minimum size.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, artifacts, elementHelpers, invoke, listenOnLoopback, startApp, stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 15000;
const OVER_CAP_BYTES = 9 * 1024 * 1024;
let app;
let site;
const { click, type } = elementHelpers(() => app, UI_TIMEOUT_MS);

before(async () => {
  site = await listenOnLoopback((request, body, response) => {
    if (request.url === '/big') {
      response.writeHead(200, { 'content-type': 'text/html' });
      response.end(`<html><body><p>${'x'.repeat(OVER_CAP_BYTES)}</p></body></html>`);
      return;
    }
    response.writeHead(404, { 'content-type': 'text/plain' });
    response.end('gone');
  });
  app = await startApp('web_import_skipped');
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  await stopApp(app);
  if (site) site.close();
});

const looks = [
  { language: 'en', resolved: 'en', theme: 'light', width: 1280, height: 820, path: '/gone', reason: 'HTTP 404' },
  {
    language: 'zh-CN', resolved: 'zh-CN', theme: 'dark', width: 1040, height: 720, path: '/big',
    reason: '页面超过 8 MiB。',
  },
];

for (const look of looks) {
  test(`a preview with nothing fetched lists the skipped address and why (${look.language}, ${look.theme}, ${look.width}x${look.height})`, () =>
    withEvidence(app, async () => {
      const session = app.session;
      await invoke(app, 'save_ui_language', { language: look.language, resolvedLanguage: look.resolved });
      await session.call('POST', '/window/rect', { width: look.width, height: look.height });
      await session.execute(`
        localStorage.setItem('veltrin.theme', arguments[0]);
        localStorage.setItem('veltrin.uiLanguage', arguments[1]);
        window.__beforeReload = true;
        location.hash = '#/knowledge/kb_default';
        location.reload();`, [look.theme, look.language]);
      await waitForPage(app, 'the reloaded knowledge page',
        `!window.__beforeReload && ${FRAME_READY} && !!document.querySelector('[data-testid=web-import-url]')`);
      const address = `http://127.0.0.1:${site.address().port}${look.path}`;
      await type('[data-testid=web-import-url]', address);
      await click('[data-testid=web-import-preview]');
      const listed = await waitFor('the skipped list', () =>
        session.execute(`const d = document.querySelector('[data-testid=web-import-skipped]');
          if (!d) return null;
          d.scrollIntoView({ block: 'center' });
          return { open: d.open, rows: [...d.querySelectorAll('li')].map((li) =>
            [...li.querySelectorAll('span')].map((s) => s.textContent)) };`), { timeoutMs: UI_TIMEOUT_MS });
      writeFileSync(join(artifacts, `web-import-skipped-${look.language}-${look.theme}-${look.width}.png`),
        Buffer.from(await session.screenshot(), 'base64'));
      assert.equal(listed.open, true);
      assert.deepEqual(listed.rows, [[address, look.reason]]);
    }));
}
