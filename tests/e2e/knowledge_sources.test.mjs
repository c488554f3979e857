// End to end: on the Knowledge page a user adds an outside knowledge source
// that points at a local stand-in service, tests it (a wrong address first,
// whose error shows, then the right one, whose hits show), links it to an
// agent in the agent editor, and sees the service asked during a chat and
// its hits handed to the model.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FRAME_READY, elementHelpers, engineTeardownEnv, invoke as invokeIn, saveScreenshot, setLook, setWindowSize, startApp,
  startReplyingProvider, stopApp, systemPrompts, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { HITS, startKnowledgeService } from './knowledge_service.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 30000;
const API_KEY = 'kb-e2e-secret-0123456789';
const QUESTION = 'When does the harbour office open?';

let app;
let session;
let provider;
let service;
const { click, type, textOf, attributeOf } = elementHelpers(() => app, UI_TIMEOUT_MS);

function invoke(name, args) {
  return invokeIn(app, name, args);
}

before(async () => {
  service = await startKnowledgeService();
  provider = await startReplyingProvider('It opens at half past seven.');
  app = await startApp('knowledge-sources', { env: engineTeardownEnv });
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  await stopApp(app);
  if (provider) provider.server.close();
  if (service) service.server.close();
});

test('an outside source is added, tested, linked to an agent and asked during a chat', () =>
  withEvidence(app, async () => {
    const sourceId = await addAndTestSource();
    await linkToAgent(sourceId);
    await chatAsksTheSource();
    await looks();
  }));

async function openKnowledgeSources() {
  await waitFor('the outside sources', async () => {
    await session.execute('location.hash = "#/knowledge/sources";');
    return session.execute(`return !!document.querySelector('[data-testid=knowledge-source-add]');`);
  }, { timeoutMs: UI_TIMEOUT_MS });
}

/** The test outcome of the source row once it has finished. */
function finishedTest(row) {
  return waitFor('a finished source test', async () => {
    const state = await attributeOf(`${row} [data-testid=knowledge-source-test]`, 'data-state');
    return state === 'ok' || state === 'failed' ? state : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

async function addAndTestSource() {
  await openKnowledgeSources();
  await click('[data-testid=knowledge-source-add]');
  await type('[data-testid=knowledge-source-name]', 'Harbour wiki');
  await type('[data-testid=knowledge-source-url]', service.url('/missing'));
  await type('[data-testid=knowledge-source-key]', API_KEY);
  assert.equal(await attributeOf('[data-testid=knowledge-source-key]', 'type'), 'password', 'the key is typed masked');
  await type('[data-testid=knowledge-source-headers]', 'X-Team: harbour');
  await type('[data-testid=knowledge-source-topk]', '2');
  await click('[data-testid=knowledge-source-save]');
  const sourceId = await waitFor('the new source in the list', () =>
    session.execute(`return document.querySelector('[data-testid=knowledge-source]')?.dataset.sourceId ?? null;`), { timeoutMs: UI_TIMEOUT_MS });
  const row = `[data-source-id="${sourceId}"]`;
  assert.match(await textOf(row), /Harbour wiki/);

  // The wrong address: the test shows the service's refusal.
  await click(`${row} [data-testid=knowledge-source-test-run]`);
  assert.equal(await finishedTest(row), 'failed');
  assert.match(await textOf(`${row} [data-testid=knowledge-source-test]`), /HTTP knowledge source returned 404 Not Found/);

  // Mend the address; the key field stays empty, so the stored key is kept.
  await click(`${row} [data-testid=knowledge-source-edit]`);
  assert.equal(await session.execute(`return document.querySelector('[data-testid=knowledge-source-key]').value;`), '');
  await type('[data-testid=knowledge-source-url]', service.url('/standard/search'));
  await click('[data-testid=knowledge-source-save]');
  await waitFor('the dialog to close', async () => (await session.execute(`return !!document.querySelector('[data-testid=knowledge-source-save]');`)) ? null : true, { timeoutMs: UI_TIMEOUT_MS });

  await click(`${row} [data-testid=knowledge-source-test-run]`);
  await waitFor('the hits of the test', async () => {
    const state = await attributeOf(`${row} [data-testid=knowledge-source-test]`, 'data-state');
    return state === 'ok' ? true : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  const shown = await textOf(`${row} [data-testid=knowledge-source-test]`);
  assert.match(shown, /Connected\. 2 result\(s\) returned\./);
  const titles = await session.execute(`return [...document.querySelectorAll('${row} [data-testid=knowledge-source-hit] .list-title')].map((n) => n.textContent);`);
  assert.deepEqual(titles, HITS.slice(0, 2).map((hit) => hit.title));
  await saveScreenshot(app, 'knowledge-sources-test');

  const asked = service.requests.filter((request) => request.url === '/standard/search');
  assert.equal(asked.length, 1);
  assert.equal(asked[0].headers.authorization, `Bearer ${API_KEY}`, 'the key typed once is still sent after the edit');
  assert.equal(asked[0].headers['x-team'], 'harbour');
  assert.deepEqual(asked[0].body, { filters: {}, limit: 2, query: 'test' });

  const listed = await invoke('list_knowledge_sources', {});
  assert.ok(listed.ok, listed.error);
  assert.ok(!listed.value[0].configJson.includes(API_KEY), 'the page is never handed the key');
  return sourceId;
}

async function linkToAgent(sourceId) {
  const agents = await invoke('list_agents', {});
  assert.ok(agents.ok && agents.value.length > 0, agents.error);
  const agentId = agents.value[0].id;
  await waitFor('the Agents page with the agent', async () => {
    await session.execute('location.hash = "#/agents";');
    return session.execute(`return !!document.querySelector('[data-agent-id="${agentId}"]');`);
  }, { timeoutMs: UI_TIMEOUT_MS });
  await click(`[data-agent-id="${agentId}"]`);
  await waitFor('the source among the agent\'s choices', async () =>
    (await textOf('[data-testid=agents-sources]'))?.includes('Harbour wiki') || null, { timeoutMs: UI_TIMEOUT_MS });
  assert.match(await textOf('[data-testid=agents-editor]'), /No MCP tools yet/, 'the tool choice says where tools come from');
  await click('[data-testid=agents-source] input');
  await session.execute(`document.querySelector('[data-testid=agents-sources]').scrollIntoView({ block: 'center' });`);
  await saveScreenshot(app, 'knowledge-sources-agent');
  await click('[data-testid=agents-save]');
  await waitFor('the link to be stored', async () => {
    const linked = await invoke('list_agent_knowledge_source_ids', { agentId });
    return linked.ok && linked.value.includes(sourceId) ? true : null;
  }, { timeoutMs: UI_TIMEOUT_MS });

  // The editor of the saved agent shows the link; unlinking is a click away.
  await waitFor('the saved link in the editor', () =>
    session.execute(`return document.querySelector('[data-testid=agents-source] input')?.checked || null;`), { timeoutMs: UI_TIMEOUT_MS });
}

async function chatAsksTheSource() {
  const added = await invoke('create_model_provider', {
    input: { name: 'E2E sources', baseUrl: provider.baseUrl, apiKey: 'sk-e2e-sources', model: 'e2e-model', temperature: 0.2, isDefault: true },
  });
  assert.ok(added.ok, added.error);
  const agents = await invoke('list_agents', {});
  const created = await invoke('create_session', { agentId: agents.value[0].id, title: 'Harbour' });
  assert.ok(created.ok, created.error);
  const before = service.requests.length;

  await session.execute('location.hash = "#/chat"; location.reload();');
  await click(`[data-session-id="${created.value.id}"]`);
  await type('[data-testid=chat-input]', QUESTION);
  await session.execute(`document.querySelector('[data-testid=chat-input]').dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);
  await waitFor('the stored reply', async () => {
    const stored = await invoke('list_messages', { sessionId: created.value.id });
    return stored.ok && stored.value.some((message) => message.role === 'assistant') ? true : null;
  }, { timeoutMs: UI_TIMEOUT_MS });

  const asked = service.requests.slice(before);
  assert.equal(asked.length, 1, 'the linked source is asked once for the turn');
  assert.equal(asked[0].body.query, QUESTION);
  assert.equal(asked[0].headers.authorization, `Bearer ${API_KEY}`);
  const context = systemPrompts(provider.received).find((prompt) => prompt.includes(HITS[0].content));
  assert.ok(context, 'the service\'s hit reaches the model');
  assert.match(context, /Provider: standard:Harbour wiki/);
}

async function looks() {
  for (const [language, theme, width, height] of [['zh', 'dark', 1040, 720], ['en', 'light', 1280, 820]]) {
    await setWindowSize(app, width, height);
    await setLook(app, { language, theme });
    await openKnowledgeSources();
    const row = '[data-testid=knowledge-source]';
    await click(`${row} [data-testid=knowledge-source-test-run]`);
    await finishedTest(row);
    await saveScreenshot(app, `knowledge-sources-${language}-${theme}-${width}`);
    await click(`${row} [data-testid=knowledge-source-edit]`);
    await session.find('[data-testid=knowledge-source-save]', { timeoutMs: UI_TIMEOUT_MS });
    await saveScreenshot(app, `knowledge-source-editor-${language}-${theme}-${width}`);
    await session.execute(`document.querySelector('dialog[open] .dialog-header button').click();`);
  }
}
