// End to end: on the Agents page a user creates an agent and has its system
// prompt written by a model provider, through the real window and program.
// The provider is a small OpenAI-compatible server of this test on 127.0.0.1.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, artifacts, elementHelpers, invoke as invokeIn, listenOnLoopback, startApp, stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 15000;
const WRITTEN_PROMPT = 'You are Nightly Reporter. Summarise the build results in three lines.';

let app;
let session;
let provider;
const received = [];
const { click, type, textOf, valueOf } = elementHelpers(() => app, UI_TIMEOUT_MS);

/** A chat-completions endpoint that answers every request with a fenced prompt. */
function startProvider() {
  return listenOnLoopback((request, body, response) => {
    received.push({ method: request.method, url: request.url, headers: request.headers, body });
    const answer = { choices: [{ index: 0, message: { role: 'assistant', content: '```\n' + WRITTEN_PROMPT + '\n```' } }] };
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify(answer));
  });
}

function invoke(name, args) {
  return invokeIn(app, name, args);
}

before(async () => {
  provider = await startProvider();
  app = await startApp('agents');
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  await stopApp(app);
  if (provider) provider.close();
});

test('a new agent gets its system prompt written by the provider and is saved', () =>
  withEvidence(app, createWithWrittenPrompt));

async function createWithWrittenPrompt() {
  // Through the rail, as a user goes there; the click is repeated until the
  // frame has taken it (it may still be starting its router).
  await waitFor('the Agents page with its list', async () => {
    await click('a[href="#/agents"]');
    return session.execute(`return !!document.querySelector('[data-testid=agents-list] [data-agent-id]');`);
  }, { timeoutMs: UI_TIMEOUT_MS });
  await click('[data-testid=agents-new]');
  await type('[data-testid=agents-name]', 'Nightly Reporter');
  await type('[data-testid=agents-description]', 'Reports on the nightly build');

  // The seeded provider has no key yet: the page says so and offers the settings.
  await click('[data-testid=agents-prompt-generate]');
  const refusal = await waitFor('the not-configured error', () => textOf('[data-testid=agents-prompt-error]'), { timeoutMs: UI_TIMEOUT_MS });
  assert.match(refusal, /Please configure the model provider API key first\./);
  assert.equal(received.length, 0, 'nothing is sent without a key');

  const base = `http://127.0.0.1:${provider.address().port}/v1`;
  const created = await invoke('create_model_provider', {
    input: { name: 'E2E provider', baseUrl: base, apiKey: 'e2e-key', model: 'e2e-model', temperature: 0.2, isDefault: true },
  });
  assert.ok(created.ok, created.error);

  await type('[data-testid=agents-prompt-instruction]', 'Keep it short');
  await click('[data-testid=agents-prompt-generate]');
  const written = await waitFor('the written prompt in the field', async () => {
    const value = await valueOf('[data-testid=agents-prompt]');
    return value === WRITTEN_PROMPT ? value : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(written, WRITTEN_PROMPT);
  assert.equal(await textOf('[data-testid=agents-prompt-error]'), null, 'the earlier error is gone');

  assert.equal(received.length, 1);
  assert.equal(received[0].url, '/v1/chat/completions');
  assert.equal(received[0].headers.authorization, 'Bearer e2e-key');
  const sent = JSON.parse(received[0].body);
  assert.equal(sent.model, 'e2e-model');
  assert.match(sent.messages[1].content, /Agent name: Nightly Reporter\nAgent description: Reports on the nightly build\n/);
  assert.match(sent.messages[1].content, /User requirements: Keep it short/);

  writeFileSync(join(artifacts, 'agents-page.png'), Buffer.from(await session.screenshot(), 'base64'));

  await click('[data-testid=agents-save]');
  const saved = await waitFor('the agent to be stored', async () => {
    const listed = await invoke('list_agents', {});
    return listed.ok ? listed.value.find((agent) => agent.name === 'Nightly Reporter') ?? null : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(saved.systemPrompt, WRITTEN_PROMPT);
  assert.equal(saved.description, 'Reports on the nightly build');
  await waitFor('the new agent in the page list', async () => {
    const names = await session.execute(`return [...document.querySelectorAll('[data-testid=agents-list] .split-item-title')].map((n) => n.textContent);`);
    return names.includes('Nightly Reporter') || null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}
