// End to end: on the Knowledge page a user adds an outside knowledge source
// that points at a local stand-in service, tests it (a wrong address first,
// whose error shows, then the right one, whose hits show), links it to an
// agent in the agent editor, and sees the service asked during a chat and
// its hits handed to the model.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import {
  FRAME_READY, elementHelpers, invoke as invokeIn, saveScreenshot, setLook, setWindowSize, startApp,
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
/** The HTTP source's row on the sources list. */
let httpRow;
const { click, type, textOf, attributeOf } = elementHelpers(() => app, UI_TIMEOUT_MS);

function invoke(name, args) {
  return invokeIn(app, name, args);
}

before(async () => {
  service = await startKnowledgeService();
  provider = await startReplyingProvider('It opens at half past seven.');
  app = await startApp('knowledge-sources');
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
    await otherDialect();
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
  httpRow = row;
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
  assert.match(shown, /Connected: 2 results came back\./);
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

/** An MCP server (the scripted stand-in) whose one tool is mirrored into the skills. */
async function addMcpTool() {
  const server = fileURLToPath(new URL('../fakes/mcp_server.mjs', import.meta.url));
  const script = { tools: [{ name: 'lookup_docs', description: 'Look a question up in the docs', inputSchema: { type: 'object' } }] };
  const created = await invoke('create_mcp_server', {
    input: {
      name: 'Docs tools', enabled: true, transport: 'stdio', command: 'node',
      argsJson: JSON.stringify([server, JSON.stringify(script)]), envJson: '{}', url: null, permissionLevel: 'read_only',
    },
  });
  assert.ok(created.ok, created.error);
  const refreshed = await invoke('refresh_mcp_server_tools', { id: created.value.id });
  assert.ok(refreshed.ok, refreshed.error);
  const options = await invoke('list_mcp_knowledge_tool_options', {});
  assert.ok(options.ok && options.value.length === 1, options.error);
  return options.value[0].skillId;
}

async function linkToAgent(sourceId) {
  const skillId = await addMcpTool();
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
  await waitFor('the MCP tool among the agent\'s choices', async () =>
    (await textOf('[data-testid=agents-knowledge-tools]'))?.includes('Docs tools · lookup_docs') || null, { timeoutMs: UI_TIMEOUT_MS });
  await click('[data-testid=agents-source] input');
  await click('[data-testid=agents-knowledge-tool] input');
  await session.execute(`document.querySelector('[data-testid=agents-sources]').scrollIntoView({ block: 'center' });`);
  await saveScreenshot(app, 'knowledge-sources-agent');
  await click('[data-testid=agents-save]');
  const linked = await waitFor('the links to be stored', async () => {
    const ids = await invoke('list_agent_knowledge_source_ids', { agentId });
    return ids.ok && ids.value.length === 2 ? ids.value : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.ok(linked.includes(sourceId));
  // The chosen tool reached the agent as a source of its own, made on save.
  const sources = await invoke('list_knowledge_sources', {});
  const toolSource = sources.value.find((source) => source.sourceType === 'mcp');
  assert.ok(toolSource && linked.includes(toolSource.id), 'a source stands for the chosen tool and is linked');
  assert.equal(JSON.parse(toolSource.configJson).skillId, skillId);
  assert.equal(toolSource.retrievalMode, 'tool_only');

  // The editor of the saved agent shows both links.
  await waitFor('the saved links in the editor', () => session.execute(`return (
    document.querySelector('[data-testid=agents-source] input')?.checked &&
    document.querySelector('[data-testid=agents-knowledge-tool] input')?.checked) || null;`), { timeoutMs: UI_TIMEOUT_MS });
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

/** The same source set to the Dify dialect reads the hits where that dialect puts them. */
async function otherDialect() {
  await openKnowledgeSources();
  const row = httpRow;
  await waitFor('the MCP tool\'s source in the list', async () => /Tool: Docs tools · lookup_docs/.test((await textOf('[data-testid=knowledge-source-list]')) ?? '') || null, { timeoutMs: UI_TIMEOUT_MS });
  await click(`${row} [data-testid=knowledge-source-edit]`);
  await type('[data-testid=knowledge-source-url]', service.url('/dify/retrieve'));
  await session.execute(`const select = document.querySelector('[data-testid=knowledge-source-adapter]');
    select.value = 'dify'; select.dispatchEvent(new Event('change', { bubbles: true }));`);
  await click('[data-testid=knowledge-source-save]');
  await waitFor('the dialog to close', async () => (await session.execute(`return !!document.querySelector('[data-testid=knowledge-source-save]');`)) ? null : true, { timeoutMs: UI_TIMEOUT_MS });
  await waitFor('the dialect in the list', async () => /Dify · /.test((await textOf(row)) ?? '') || null, { timeoutMs: UI_TIMEOUT_MS });
  await click(`${row} [data-testid=knowledge-source-test-run]`);
  assert.equal(await finishedTest(row), 'ok');
  const titles = await session.execute(`return [...document.querySelectorAll('${row} [data-testid=knowledge-source-hit] .list-title')].map((n) => n.textContent);`);
  assert.deepEqual(titles, HITS.slice(0, 2).map((hit) => hit.title));
  const asked = service.requests.at(-1);
  assert.equal(asked.url, '/dify/retrieve');
  assert.deepEqual(asked.body, { filters: {}, limit: 2, query: 'test', top_k: 2 });
}

async function looks() {
  for (const [language, theme, width, height] of [['zh', 'dark', 1040, 720], ['en', 'light', 1280, 820]]) {
    await setWindowSize(app, width, height);
    await setLook(app, { language, theme });
    await openKnowledgeSources();
    const row = httpRow;
    await click(`${row} [data-testid=knowledge-source-test-run]`);
    await finishedTest(row);
    await saveScreenshot(app, `knowledge-sources-${language}-${theme}-${width}`);
    await click(`${row} [data-testid=knowledge-source-edit]`);
    await session.find('[data-testid=knowledge-source-save]', { timeoutMs: UI_TIMEOUT_MS });
    await saveScreenshot(app, `knowledge-source-editor-${language}-${theme}-${width}`);
    await session.execute(`document.querySelector('dialog[open] .dialog-header button').click();`);
  }
}
