// End to end: a platform callback that got its 200 is kept. The program is
// killed with SIGKILL right after answering a SaleSmartly callback, while
// the reply cannot be generated yet; started again on the same data folder,
// it answers the message and sends the reply to the platform.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, findDatabase, invoke, listenOnLoopback, sql, startApp, stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const LONG_WAIT_MS = 120000;
const SECRET = 'e2e-restart-secret';
const REPLY = 'Kept through the restart.';
const held = [];
const sentToPlatform = [];
let replying = false;
let provider;
let platform;
let first;
let second;

/** Holds every request until `replying`; then answers as a model would. */
function startProvider() {
  return listenOnLoopback((request, body, response) => {
    const parsed = body ? JSON.parse(body) : {};
    if (!replying) {
      held.push(response);
      return;
    }
    if (parsed.stream !== true) {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
      return;
    }
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: REPLY } }] })}\n\n`);
    response.end('data: [DONE]\n\n');
  });
}

/** SaleSmartly's send interface: records each reply. */
function startPlatform() {
  return listenOnLoopback((request, body, response) => {
    sentToPlatform.push({ url: request.url, body });
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ res: 'ok' }));
  });
}

async function webhookAnswers(app) {
  try {
    return (await fetch(`${app.webhook}/health`)).ok || null;
  } catch {
    return null;
  }
}

after(async () => {
  for (const response of held) response.destroy();
  if (second) await stopApp(second);
  if (first?.driver) await first.driver.stop();
  if (first?.home) rmSync(first.home, { recursive: true, force: true });
  provider?.close();
  platform?.close();
});

test('a callback answered 200 survives SIGKILL and is answered after the restart', async () => {
  provider = await startProvider();
  platform = await startPlatform();
  const env = () => ({ VELTRIN_EDGE_TTS_URL: 'ws://127.0.0.1:9/', VELTRIN_SALESMARTLY_API_BASE: `http://127.0.0.1:${platform.address().port}` });
  first = await startApp('channel-restart-first', { env });
  await withEvidence(first, async () => {
    await waitForPage(first, 'the first page', FRAME_READY);
    const added = await invoke(first, 'create_model_provider', {
      input: { name: 'Held', baseUrl: `http://127.0.0.1:${provider.address().port}/v1`, apiKey: 'sk-e2e-restart', model: 'm', temperature: 0.3, isDefault: true },
    });
    assert.ok(added.ok, added.error);
    const saved = await invoke(first, 'save_channel', {
      input: {
        channelType: 'salesmartly', name: 'SaleSmartly', enabled: true, defaultAgentId: null,
        configJson: JSON.stringify({ accessToken: 'e2e-access-token', webhookSecret: SECRET }),
      },
    });
    assert.ok(saved.ok, saved.error);
    await waitFor('the webhook server', () => webhookAnswers(first), { timeoutMs: LONG_WAIT_MS });

    const callback = {
      project_id: 1, chat_user_id: 'visitor-7', message: 'Are you open on Sunday?', message_type: 1, robot_id: 2,
      robot_name: 'Bot', channel: 3, channel_id: 4, module: 'chat', msg_id: 'sm-restart-1',
    };
    const answered = await fetch(`${first.webhook}/channels/salesmartly/${SECRET}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(callback) });
    assert.equal(answered.status, 200);
    assert.deepEqual(await answered.json(), { code: 0, msg: 'success' });
    // SIGKILL to the program and its web processes, right after the 200.
    await first.driver.stop();
  });

  const database = findDatabase(join(first.home, 'data'));
  assert.ok(database, 'the database file');
  assert.equal(sql(database, "SELECT count(*) FROM channel_messages WHERE direction = 'inbound' AND external_message_id = 'sm-restart-1'"), '1');
  assert.equal(sql(database, "SELECT count(*) FROM channel_turns WHERE state = 'queued'"), '1');
  assert.equal(sql(database, "SELECT count(*) FROM channel_messages WHERE direction = 'outbound'"), '0');
  assert.equal(sentToPlatform.length, 0);

  replying = true;
  for (const response of held.splice(0)) response.destroy();
  const home = first.home;
  second = await startApp('channel-restart-second', {
    env: () => ({ ...env(), XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config') }),
  });
  await withEvidence(second, async () => {
    await waitForPage(second, 'the page after the restart', FRAME_READY);
    await waitFor('the reply at the platform', async () => sentToPlatform.length > 0 || null, { timeoutMs: LONG_WAIT_MS });
    assert.equal(sentToPlatform.length, 1);
    assert.equal(sentToPlatform[0].url, '/custom-robot/webhook');
    assert.match(sentToPlatform[0].body, /Kept through the restart\./);
    assert.match(sentToPlatform[0].body, /visitor-7/);
    await waitFor('the turn marked done', async () => sql(database, "SELECT count(*) FROM channel_turns WHERE state = 'done'") === '1' || null,
      { timeoutMs: LONG_WAIT_MS });
    assert.equal(sql(database, "SELECT status FROM channel_messages WHERE direction = 'outbound'"), 'success');
    assert.equal(sql(database, "SELECT count(*) FROM channel_messages WHERE direction = 'inbound'"), '1');
  });
});
