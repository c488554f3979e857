// End to end: on the Knowledge page a user imports a small Markdown file
// through the native file dialog, opens it, corrects one chunk and switches
// another off; the next chat reply's knowledge context (as the provider
// stand-in receives it) carries the correction and leaves the switched-off
// chunk out. Then the default base is exported as Markdown packed into a ZIP
// file in a folder chosen in the dialog, and the files are looked at. Last, a
// PDF of one page more than a reading takes is imported: "importing" shows
// only once the dialog was answered, and the document says it was cut short.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, answerFileDialog, dialogFolder, elementHelpers, invoke as invokeIn, saveScreenshot,
  setLook, setWindowSize, startApp, startReplyingProvider, stopApp, systemPrompts, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';
import { readZipEntries } from './zip_reader.mjs';

const UI_TIMEOUT_MS = 30000;
const REPLY = 'Mara Quill keeps the lighthouse.';
const CORRECTED = 'Corrected: the lighthouse keeper is Mara Quill, who took over in 2019 (quokka-ledger).';

let app;
let session;
let provider;
let files;
const { click, type, textOf, attributeOf } = elementHelpers(() => app, UI_TIMEOUT_MS);

function invoke(name, args) {
  return invokeIn(app, name, args);
}

function section(heading, topic, word) {
  const sentence = `The lighthouse on the point has a long story about ${topic}, and ${word} appears in it. `;
  return `## ${heading}\n\n${sentence.repeat(10)}\n`;
}

/** Three sections of one paragraph, each too long to share a chunk with the next. */
const NOTES = `# Lighthouse notes\n\n${section('Keeper', 'the keeper and the logbook', 'keeperword')}\n${section('Birds', 'the birds on the gallery', 'zebrafinch')}\n${section('Lamp', 'the lamp and its lens', 'fresnelword')}`;

before(async () => {
  provider = await startReplyingProvider(REPLY);
  files = dialogFolder();
  app = await startApp('knowledge-documents');
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  await stopApp(app);
  if (provider) provider.server.close();
  if (files) rmSync(files, { recursive: true, force: true });
});

test('an imported document is corrected chunk by chunk, answers use it, and its base exports as a ZIP file', () =>
  withEvidence(app, async () => {
    await importOpenAndCorrect();
    await chatUsesTheCorrection();
    await exportTheBase();
    await importACutPdf();
    await looks();
  }));

/** A PDF of `pages` pages that all draw one line of text (one shared content stream). */
function manyPagePdf(pages, line) {
  let pdf = '%PDF-1.4\n';
  const offsets = [];
  const object = (body) => {
    offsets.push(pdf.length);
    pdf += `${offsets.length} 0 obj\n${body}\nendobj\n`;
  };
  const content = `BT /F1 12 Tf 72 700 Td (${line}) Tj ET`;
  const kids = Array.from({ length: pages }, (_, i) => `${5 + i} 0 R`).join(' ');
  object('<< /Type /Catalog /Pages 2 0 R >>');
  object(`<< /Type /Pages /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Count ${pages} /Kids [${kids}] >>`);
  object('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  object(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
  for (let i = 0; i < pages; i += 1) object('<</Type/Page/Parent 2 0 R/Contents 4 0 R>>');
  const xref = pdf.length;
  pdf += `xref\n0 ${offsets.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) pdf += `${String(offset).padStart(10, '0')} 00000 n \n`;
  return `${pdf}trailer\n<< /Size ${offsets.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

function cutRow() {
  return session.execute(`return [...document.querySelectorAll('[data-testid=knowledge-document]')]
    .filter((row) => row.textContent.includes('okapi-manual')).map((row) => row.dataset.documentId)[0] || null;`);
}

async function importACutPdf() {
  const file = join(files, 'okapi-manual.pdf');
  writeFileSync(file, manyPagePdf(5001, 'Okapi field manual page'));
  await openKnowledge();
  await find('[data-testid=knowledge-import]');
  await answerFileDialog(() => click('[data-testid=knowledge-import]'), file, {
    timeoutMs: UI_TIMEOUT_MS,
    whileOpen: async () => {
      assert.equal(await textOf('[data-testid=knowledge-import-progress]'), null, 'nothing is importing while the dialog is open');
    },
  });
  const documentId = await waitFor('the cut PDF in the list', cutRow, { timeoutMs: UI_TIMEOUT_MS });
  await waitFor('the import to finish', async () => (await textOf('[data-testid=knowledge-import-progress]')) === null || null, { timeoutMs: UI_TIMEOUT_MS });
  const row = `[data-document-id="${documentId}"]`;
  assert.equal(await textOf(`${row} [data-testid=knowledge-document-cut]`), 'cut');
  assert.equal(await textOf(`${row} [data-testid=knowledge-document-cut-note]`), 'Read 5,000 of 5,001 pages: the page limit was reached.');
  const listed = await invoke('list_knowledge_documents', { knowledgeBaseId: 'kb_default' });
  assert.ok(listed.ok, listed.error);
  assert.deepEqual(listed.value.find((document) => document.id === documentId).cut, { reason: 'pages', pagesRead: 5000, pageCount: 5001 });
}

async function openKnowledge(view = '') {
  await waitFor('the Knowledge page', async () => {
    await session.execute(`location.hash = ${JSON.stringify(view ? `#/knowledge/${view}` : '#/knowledge')};`);
    return session.execute(`return !!document.querySelector('[data-testid=knowledge-view-${view || 'documents'}][aria-selected=true]');`);
  }, { timeoutMs: UI_TIMEOUT_MS });
}

function documentRow() {
  return session.execute(`return [...document.querySelectorAll('[data-testid=knowledge-document]')]
    .filter((row) => row.textContent.includes('lighthouse-notes')).map((row) => row.dataset.documentId)[0] || null;`);
}

async function importOpenAndCorrect() {
  const file = join(files, 'lighthouse-notes.md');
  writeFileSync(file, NOTES);
  await openKnowledge();
  await find('[data-testid=knowledge-import]');
  await answerFileDialog(() => click('[data-testid=knowledge-import]'), file, { timeoutMs: UI_TIMEOUT_MS });
  const documentId = await waitFor('the imported document in the list', documentRow, { timeoutMs: UI_TIMEOUT_MS });
  await waitFor('the import to finish', async () => (await textOf('[data-testid=knowledge-import-progress]')) === null || null, { timeoutMs: UI_TIMEOUT_MS });
  const row = `[data-document-id="${documentId}"]`;
  assert.match(await textOf(`${row} .switch-label`), /Use in answers/, 'the retrieval switch says what it does');

  await click(`${row} [data-testid=knowledge-document-open]`);
  const count = await waitFor('the chunks of the document', async () => {
    const n = await session.execute(`return document.querySelectorAll('${row} [data-testid=knowledge-chunk]').length;`);
    return n >= 3 ? n : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.ok(count >= 3, 'the notes are cut into a chunk per section');

  // Correct the first chunk.
  await click(`${row} [data-chunk-index="0"] [data-testid=knowledge-chunk-edit]`);
  await type('[data-testid=knowledge-chunk-content]', CORRECTED);
  await click('[data-testid=knowledge-chunk-save]');
  await waitFor('the corrected text in the list', async () => {
    const shown = await textOf(`${row} [data-chunk-index="0"] .knowledge-chunk-text`);
    return shown === CORRECTED || null;
  }, { timeoutMs: UI_TIMEOUT_MS });

  // Switch the chunk about the birds off.
  const holders = await session.execute(`return [...document.querySelectorAll('${row} [data-testid=knowledge-chunk]')]
    .filter((chunk) => chunk.textContent.includes('zebrafinch')).map((chunk) => chunk.dataset.chunkIndex);`);
  assert.equal(holders.length, 1, `exactly one chunk holds the birds section: ${holders}`);
  const birds = holders[0];
  assert.notEqual(birds, '0');
  await click(`${row} [data-chunk-index="${birds}"] button[role=switch]`);
  await waitFor('the chunk to be switched off', async () =>
    (await attributeOf(`${row} [data-chunk-index="${birds}"] button[role=switch]`, 'aria-checked')) === 'false' || null, { timeoutMs: UI_TIMEOUT_MS });
  await saveScreenshot(app, 'knowledge-documents-chunks');

  const stored = await invoke('list_knowledge_chunks', { documentId });
  assert.ok(stored.ok, stored.error);
  const first = stored.value.find((chunk) => chunk.chunkIndex === 0);
  assert.equal(first.content, CORRECTED);
  assert.match(first.originalContent, /keeperword/, 'the imported text is kept beside the correction');
  assert.equal(stored.value.find((chunk) => String(chunk.chunkIndex) === birds).enabled, false);
  assert.ok(stored.value.filter((chunk) => chunk.chunkIndex !== 0 && String(chunk.chunkIndex) !== birds).every((chunk) => chunk.enabled));
}

async function find(selector) {
  return session.find(selector, { timeoutMs: UI_TIMEOUT_MS });
}

async function chatUsesTheCorrection() {
  const added = await invoke('create_model_provider', {
    input: { name: 'E2E knowledge', baseUrl: provider.baseUrl, apiKey: 'sk-e2e-knowledge', model: 'e2e-model', temperature: 0.2, isDefault: true },
  });
  assert.ok(added.ok, added.error);
  const agents = await invoke('list_agents', {});
  assert.ok(agents.ok && agents.value.length > 0, agents.error);
  const created = await invoke('create_session', { agentId: agents.value[0].id, title: 'Lighthouse' });
  assert.ok(created.ok, created.error);

  await session.execute('location.hash = "#/chat"; location.reload();');
  await click(`[data-session-id="${created.value.id}"]`);
  await type('[data-testid=chat-input]', 'Who looks after the lighthouse on the point?');
  await session.execute(`document.querySelector('[data-testid=chat-input]').dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);
  await waitFor('the stored reply', async () => {
    const stored = await invoke('list_messages', { sessionId: created.value.id });
    return stored.ok && stored.value.some((message) => message.role === 'assistant' && message.content === REPLY) ? true : null;
  }, { timeoutMs: UI_TIMEOUT_MS });

  const prompts = systemPrompts(provider.received).filter((prompt) => prompt.includes('Relevant knowledge bases:'));
  assert.ok(prompts.length > 0, 'the reply was asked with knowledge context');
  const context = prompts.at(-1);
  assert.ok(context.includes(CORRECTED), 'the corrected chunk is in the context');
  assert.ok(!context.includes('zebrafinch'), 'the switched-off chunk is not');
  assert.ok(context.includes('fresnelword'), 'the other chunks still are');
}

async function exportTheBase() {
  const output = join(files, 'out');
  mkdirSync(output);
  await openKnowledge('export');
  await find('[data-testid=knowledge-export-run]');
  assert.equal(await session.execute(`return document.querySelector('[data-testid=knowledge-export-scope-base]').checked;`), true);
  assert.equal(await session.execute(`return document.querySelector('[data-testid=knowledge-export-format-markdown]').checked;`), true);
  await click('[data-testid=knowledge-export-zip] button[role=switch]');
  await answerFileDialog(() => click('[data-testid=knowledge-export-pick]'), output, { timeoutMs: UI_TIMEOUT_MS });
  await waitFor('the chosen folder on the page', async () => (await textOf('[data-testid=knowledge-export-folder]')) === output || null, { timeoutMs: UI_TIMEOUT_MS });
  await click('[data-testid=knowledge-export-run]');

  const path = await waitFor('the export result', () => textOf('[data-testid=knowledge-export-result] [data-testid=knowledge-export-path]'), { timeoutMs: UI_TIMEOUT_MS });
  assert.ok(path.startsWith(`${output}/`) && path.endsWith('.zip'), `the ZIP file lies in the chosen folder: ${path}`);
  assert.match(await textOf('[data-testid=knowledge-export-result]'), /Exported \d+ files into a ZIP file/);
  await saveScreenshot(app, 'knowledge-documents-export');

  const entries = readZipEntries(path);
  for (const name of ['README.md', 'manifest.json', 'markdown/README.md']) assert.ok(entries.has(name), `${name} is in the ZIP file`);
  const documents = [...entries.keys()].filter((name) => /^markdown\/bases\/[^/]+\/documents\/[^/]+\.md$/.test(name));
  const notes = documents.map((name) => entries.get(name).toString('utf8')).find((text) => text.includes('Lighthouse notes') || text.includes(CORRECTED));
  assert.ok(notes, `the notes are one of the Markdown documents: ${documents.join(', ')}`);
  assert.ok(notes.includes(CORRECTED), 'the export holds the corrected text');
  assert.ok(!notes.includes('zebrafinch'), 'switched-off chunks stay out unless asked for');
  const manifest = JSON.parse(entries.get('manifest.json').toString('utf8'));
  assert.equal(manifest.export.zip, true);
  assert.deepEqual(manifest.export.formats, ['markdown']);
}

/** The opened document and the export form in both languages and themes, at normal and minimum size. */
async function looks() {
  for (const [language, theme, width, height] of [['en', 'light', 1280, 820], ['zh', 'dark', 1040, 720], ['zh', 'light', 1280, 820], ['en', 'dark', 1040, 720]]) {
    await setWindowSize(app, width, height);
    await setLook(app, { language, theme });
    await openKnowledge();
    const documentId = await waitFor('the document row', documentRow, { timeoutMs: UI_TIMEOUT_MS });
    const cut = await waitFor('the cut PDF row', cutRow, { timeoutMs: UI_TIMEOUT_MS });
    const note = language === 'zh' ? '已读取 5,001 页中的 5,000 页：已达到页数上限。' : 'Read 5,000 of 5,001 pages: the page limit was reached.';
    await waitFor(`the cut note in ${language}`, async () =>
      (await textOf(`[data-document-id="${cut}"] [data-testid=knowledge-document-cut-note]`)) === note || null, { timeoutMs: UI_TIMEOUT_MS });
    await click(`[data-document-id="${documentId}"] [data-testid=knowledge-document-open]`);
    await find(`[data-document-id="${documentId}"] [data-testid=knowledge-chunk]`);
    await saveScreenshot(app, `knowledge-documents-${language}-${theme}-${width}`);
    await openKnowledge('export');
    await find('[data-testid=knowledge-export-run]');
    await saveScreenshot(app, `knowledge-export-${language}-${theme}-${width}`);
  }
}
