// End to end: a web import preview of a page that never answers is stopped
// with the panel's Cancel button; the page says it was cancelled instead of
// waiting for the fetch's time-out. Screenshots of the running preview are
// kept for both languages and themes, at the normal and the minimum size.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, artifacts, elementHelpers, invoke, listenOnLoopback, startApp, stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 15000;
const held = [];
let app;
let site;
const { click, type } = elementHelpers(() => app, UI_TIMEOUT_MS);

before(async () => {
  // Every request is held open until the test ends: the crawl's fetch would
  // wait for its own time-out.
  site = await listenOnLoopback((request, body, response) => held.push(response));
  app = await startApp('web_import_cancel');
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  for (const response of held) response.destroy();
  await stopApp(app);
  if (site) site.close();
});

const looks = [
  { language: 'en', resolved: 'en', theme: 'light', width: 1280, height: 820, cancelled: 'Preview cancelled.' },
  { language: 'zh-CN', resolved: 'zh-CN', theme: 'dark', width: 1040, height: 720, cancelled: '已取消预览。' },
];

for (const look of looks) {
  test(`a running preview is cancelled from the panel (${look.language}, ${look.theme}, ${look.width}x${look.height})`, () =>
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
      await type('[data-testid=web-import-url]', `http://127.0.0.1:${site.address().port}/never`);
      await click('[data-testid=web-import-preview]');
      await waitFor('the Cancel button of the running preview', () =>
        session.execute(`const b = document.querySelector('[data-testid=web-import-cancel]');
          if (b) b.scrollIntoView({ block: 'center' }); return !!b;`), { timeoutMs: UI_TIMEOUT_MS });
      writeFileSync(join(artifacts, `web-import-cancel-${look.language}-${look.theme}-${look.width}.png`),
        Buffer.from(await session.screenshot(), 'base64'));
      await click('[data-testid=web-import-cancel]');
      const toast = await waitFor('the cancelled note', () =>
        session.execute(`const b = document.querySelector('[data-testid=web-import-cancel]');
          const t = [...document.querySelectorAll('.toast-text')].map((n) => n.textContent);
          return !b && t.length ? t : null;`), { timeoutMs: UI_TIMEOUT_MS });
      assert.ok(toast.includes(look.cancelled), JSON.stringify(toast));
    }));
}
