// End to end: on the Knowledge page a user types in knowledge items, corrects
// one and removes another; two of them share the title "Report". The default
// base is then exported as Markdown into the program's own exports folder,
// and both reports are found there, each in a file of its own.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, elementHelpers, invoke as invokeIn, saveScreenshot, setLook, setWindowSize, startApp,
  stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 30000;

let app;
let session;
const { click, type, textOf } = elementHelpers(() => app, UI_TIMEOUT_MS);

function invoke(name, args) {
  return invokeIn(app, name, args);
}

before(async () => {
  app = await startApp('knowledge-items');
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  await stopApp(app);
});

test('typed items are added, corrected and removed, and two same-titled ones both reach the export', () =>
  withEvidence(app, async () => {
    await typeInItems();
    await looks();
    await exportKeepsBothReports();
  }));

async function openItems() {
  await waitFor('the knowledge items', async () => {
    await session.execute('location.hash = "#/knowledge/items";');
    return session.execute(`return !!document.querySelector('[data-testid=knowledge-item-add]');`);
  }, { timeoutMs: UI_TIMEOUT_MS });
}

function listedTitles() {
  return session.execute(`return [...document.querySelectorAll('[data-testid=knowledge-item] .list-title')].map((n) => n.textContent);`);
}

async function addItem(title, content, source) {
  await click('[data-testid=knowledge-item-add]');
  await type('[data-testid=knowledge-item-title]', title);
  await type('[data-testid=knowledge-item-content]', content);
  if (source) await type('[data-testid=knowledge-item-source]', source);
  await click('[data-testid=knowledge-item-save]');
  await waitFor(`"${title}" in the list`, async () => {
    const found = await session.execute(`return [...document.querySelectorAll('[data-testid=knowledge-item]')]
      .some((row) => row.textContent.includes(arguments[0]));`, [content.slice(0, 20)]);
    return found || null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

async function typeInItems() {
  await openItems();
  // A blank text is refused on the page, before anything is stored.
  await click('[data-testid=knowledge-item-add]');
  await type('[data-testid=knowledge-item-title]', 'Nothing yet');
  await click('[data-testid=knowledge-item-save]');
  assert.match(await waitFor('the form error', () => textOf('#knowledge-item-form [role=alert]'), { timeoutMs: UI_TIMEOUT_MS }), /Enter a title and a text/);
  // The typed title is an unsaved edit: closing asks first.
  await session.execute(`document.querySelector('dialog[open] .dialog-header button').click();`);
  await click('dialog[open][data-testid=discard-confirm] [data-testid=confirm-ok]');

  await addItem('Report', 'Quarterly report: sales grew by 12 percent (first report).', 'finance team');
  await addItem('Report', 'Incident report: the north pier light failed twice (second report).', '');
  await addItem('Scratch', 'A note that is removed again.', '');

  const rows = await session.execute(`return [...document.querySelectorAll('[data-testid=knowledge-item]')].map((row) => row.textContent);`);
  assert.ok(rows.some((row) => row.includes('Local knowledge') && row.includes('finance team')), 'an item says where it comes from');

  // Correct the first report's text.
  const firstId = await session.execute(`return [...document.querySelectorAll('[data-testid=knowledge-item]')]
    .find((row) => row.textContent.includes('first report'))?.dataset.itemId ?? null;`);
  await click(`[data-item-id="${firstId}"] [data-testid=knowledge-item-edit]`);
  assert.equal(await session.execute(`return document.querySelector('[data-testid=knowledge-item-source]').readOnly;`), true);
  await type('[data-testid=knowledge-item-content]', 'Quarterly report: sales grew by 14 percent (first report, corrected).');
  await click('[data-testid=knowledge-item-save]');
  await waitFor('the corrected item', async () => ((await textOf(`[data-item-id="${firstId}"]`)) ?? '').includes('14 percent') || null, { timeoutMs: UI_TIMEOUT_MS });

  // Remove the scratch note.
  const scratchId = await session.execute(`return [...document.querySelectorAll('[data-testid=knowledge-item]')]
    .find((row) => row.textContent.includes('removed again'))?.dataset.itemId ?? null;`);
  await click(`[data-item-id="${scratchId}"] [data-testid=knowledge-item-delete]`);
  await click('dialog[open] .dialog-footer .btn-danger');
  await waitFor('the scratch note to go', async () => ((await listedTitles()).includes('Scratch') ? null : true), { timeoutMs: UI_TIMEOUT_MS });
  assert.deepEqual((await listedTitles()).filter((title) => title === 'Report').length, 2);
  await saveScreenshot(app, 'knowledge-items');

  const stored = await invoke('list_knowledge', {});
  assert.ok(stored.ok, stored.error);
  assert.deepEqual(stored.value.map((item) => item.content).sort(), [
    'Incident report: the north pier light failed twice (second report).',
    'Quarterly report: sales grew by 14 percent (first report, corrected).',
  ]);
}

async function exportKeepsBothReports() {
  await waitFor('the export form', async () => {
    await session.execute('location.hash = "#/knowledge/export";');
    return session.execute(`return !!document.querySelector('[data-testid=knowledge-export-run]');`);
  }, { timeoutMs: UI_TIMEOUT_MS });
  await click('[data-testid=knowledge-export-run]');
  const path = await waitFor('the export result', () => textOf('[data-testid=knowledge-export-path]'), { timeoutMs: UI_TIMEOUT_MS });
  assert.ok(path.startsWith(join(app.home, 'data')), `the export lies in the program's own folder: ${path}`);
  assert.ok(await session.execute(`return !!document.querySelector('[data-testid=knowledge-export-open]');`), 'the folder can be opened from the result');

  const bases = join(path, 'markdown', 'bases');
  const texts = readdirSync(bases).flatMap((base) =>
    readdirSync(join(bases, base, 'documents')).map((name) => readFileSync(join(bases, base, 'documents', name), 'utf8')));
  assert.ok(texts.some((text) => text.includes('14 percent')), 'the first report is exported');
  assert.ok(texts.some((text) => text.includes('north pier light')), 'the second report, of the same title, is exported too');
}

async function looks() {
  for (const [language, theme, width, height] of [['zh', 'dark', 1040, 720], ['en', 'light', 1280, 820]]) {
    await setWindowSize(app, width, height);
    await setLook(app, { language, theme });
    await openItems();
    await session.find('[data-testid=knowledge-item]', { timeoutMs: UI_TIMEOUT_MS });
    await saveScreenshot(app, `knowledge-items-${language}-${theme}-${width}`);
    await click('[data-testid=knowledge-item-add]');
    await session.find('[data-testid=knowledge-item-save]', { timeoutMs: UI_TIMEOUT_MS });
    await saveScreenshot(app, `knowledge-item-editor-${language}-${theme}-${width}`);
    await session.execute(`document.querySelector('dialog[open] .dialog-header button').click();`);
  }
}
