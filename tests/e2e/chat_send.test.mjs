// End to end: with a provider configured (a small OpenAI-compatible server of
// this test on 127.0.0.1), a user writes a message on the Chat page, sees the
// reply stream in piece by piece, and finds it stored under the message.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  artifacts, elementHelpers, invoke as invokeIn, listenOnLoopback, startApp, stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 20000;
const PIECES = ['Hello', ' from', ' the fake provider.'];

let app;
let session;
let provider;
const received = [];
const { click, type, textOf } = elementHelpers(() => app, UI_TIMEOUT_MS);
// The last piece waits for this, so the test can look at a half-written reply.
let releaseLastPiece;
const lastPieceReleased = new Promise((resolve) => (releaseLastPiece = resolve));

function sse(response, payload) {
  response.write(`data: ${typeof payload === 'string' ? payload : JSON.stringify(payload)}\n\n`);
}

/** Streams PIECES for a streamed chat request; answers anything else with a short JSON reply. */
function startProvider() {
  return listenOnLoopback(async (request, body, response) => {
    const parsed = body ? JSON.parse(body) : {};
    received.push({ url: request.url, body: parsed });
    if (request.url !== '/v1/chat/completions' || parsed.stream !== true) {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
      return;
    }
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    sse(response, { choices: [{ index: 0, delta: { role: 'assistant' } }] });
    for (const piece of PIECES.slice(0, -1)) sse(response, { choices: [{ index: 0, delta: { content: piece } }] });
    await lastPieceReleased;
    sse(response, { choices: [{ index: 0, delta: { content: PIECES.at(-1) } }] });
    sse(response, { choices: [], usage: { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 } });
    sse(response, '[DONE]');
    response.end();
  });
}

function invoke(name, args) {
  return invokeIn(app, name, args);
}

before(async () => {
  provider = await startProvider();
  // A closed local port stands in for the speech service, should anything ask it.
  app = await startApp('chat-send', { env: () => ({ VELTRIN_EDGE_TTS_URL: 'ws://127.0.0.1:9/' }) });
  session = app.session;
  await waitForPage(app, 'the chat page to show its conversations', `document.readyState === 'complete' &&
    !!document.querySelector('[data-testid=chat-new-session]') && !!document.querySelector('[data-testid=chat-session-list]')`);
});

after(async () => {
  releaseLastPiece();
  await stopApp(app);
  if (provider) provider.close();
});

test('a message sent on the Chat page is answered by a streamed reply that stays in the history', () =>
  withEvidence(app, sendAndWatchTheReply));

async function sendAndWatchTheReply() {
  const port = provider.address().port;
  const added = await invoke('create_model_provider', {
    input: { name: 'E2E stream', baseUrl: `http://127.0.0.1:${port}/v1`, apiKey: 'sk-e2e-send', model: 'e2e-model', temperature: 0.3, isDefault: true },
  });
  assert.ok(added.ok, `create_model_provider failed: ${added.error}`);
  const agents = await invoke('list_agents', {});
  assert.ok(agents.ok && agents.value.length > 0, `list_agents failed: ${agents.error}`);
  const created = await invoke('create_session', { agentId: agents.value[0].id, title: 'Streaming' });
  assert.ok(created.ok, `create_session failed: ${created.error}`);

  // Reload so the new conversation is listed, then open it.
  await session.execute('location.reload();');
  await click(`[data-session-id="${created.value.id}"]`);
  await type('[data-testid=chat-input]', 'Please say hello');
  await session.execute(`document.querySelector('[data-testid=chat-input]').dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);

  // Half the reply is on screen while the provider holds the rest; the stop button stands in for send.
  await waitFor('the first pieces of the reply', async () => (await textOf('[data-testid=chat-live-reply]')) === 'Hello from', {
    timeoutMs: UI_TIMEOUT_MS,
  });
  assert.equal(await textOf('[data-testid=chat-live-sent] .chat-bubble'), 'Please say hello');
  assert.ok(await session.execute(`return !!document.querySelector('[data-testid=chat-stop]');`), 'a reply in progress can be stopped');
  releaseLastPiece();

  await waitFor('the stored reply in the history', async () => {
    const live = await session.execute(`return !!document.querySelector('[data-testid=chat-live]');`);
    const replies = await session.execute(`return [...document.querySelectorAll('.chat-message-assistant .chat-bubble')].map((n) => n.textContent);`);
    return !live && replies.includes(PIECES.join('')) ? true : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(await session.execute(`return document.querySelector('[data-testid=chat-input]').value;`), '');
  assert.ok(await session.execute(`return !!document.querySelector('[data-testid=chat-regenerate]');`), 'the reply can be written again');

  const streamed = received.filter((r) => r.url === '/v1/chat/completions' && r.body.stream === true);
  assert.equal(streamed.length, 1);
  assert.equal(streamed[0].body.model, 'e2e-model');
  assert.deepEqual(streamed[0].body.messages.at(-1), { content: 'Please say hello', role: 'user' });

  const stored = await invoke('list_messages', { sessionId: created.value.id });
  assert.ok(stored.ok, stored.error);
  assert.deepEqual(stored.value.map((m) => [m.role, m.content]), [['user', 'Please say hello'], ['assistant', PIECES.join('')]]);
  assert.ok(stored.value[1].runSteps.length > 0, 'the reply keeps the steps of its run');
  writeFileSync(join(artifacts, 'chat-send.png'), Buffer.from(await session.screenshot(), 'base64'));
}
