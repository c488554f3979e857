// End to end: a planned end is no failure of a channel message. The program
// gets SIGTERM while the reply to a SaleSmartly message is being generated;
// the next start answers that message, and its window is then closed while
// the reply to a second message is being generated; the start after that
// answers the second. Each message is answered once, and the platform never
// receives the apology.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, childrenOf, findDatabase, invoke, listenOnLoopback, sql, startApp, stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const LONG_WAIT_MS = 120000;
const SECRET = 'e2e-planned-end-secret';
const APOLOGY = 'Temporarily unable to reply. Please try again later.';
const QUESTIONS = { first: 'Are you open on Sunday?', second: 'Can I pay by card?' };
const ANSWERS = { first: 'Yes, from ten to four.', second: 'We take cards and cash.' };
/** Questions whose replies the model holds after a first piece. */
const holding = new Set(Object.values(QUESTIONS));
const held = [];
const modelRequests = [];
const sentToPlatform = [];
const apps = [];
let provider;
let platform;
let home;

function lastUserText(body) {
  const users = (body.messages ?? []).filter((message) => message.role === 'user');
  const last = users[users.length - 1];
  return typeof last?.content === 'string' ? last.content : '';
}

/** Streams the answer to each question, or its first piece and then nothing while the question is held. */
function startModel() {
  return listenOnLoopback((request, body, response) => {
    const parsed = body ? JSON.parse(body) : {};
    if (parsed.stream !== true) {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
      return;
    }
    const question = lastUserText(parsed);
    modelRequests.push(question);
    const answer = question === QUESTIONS.first ? ANSWERS.first : ANSWERS.second;
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    if (holding.has(question)) {
      response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: answer.slice(0, 4) } }] })}\n\n`);
      held.push(response);
      return;
    }
    response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: answer } }] })}\n\n`);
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

function environment() {
  const extra = {
    VELTRIN_EDGE_TTS_URL: 'ws://127.0.0.1:9/',
    VELTRIN_SALESMARTLY_API_BASE: `http://127.0.0.1:${platform.address().port}`,
  };
  if (home) Object.assign(extra, { XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config') });
  return extra;
}

/** A start of the program on the test's data folder (the first start makes it). */
async function start(name) {
  const app = await startApp(name, { env: environment });
  apps.push(app);
  home ??= app.home;
  await waitForPage(app, 'the page', FRAME_READY);
  await waitFor('the webhook server', async () => {
    try {
      return (await fetch(`${app.webhook}/health`)).ok || null;
    } catch {
      return null;
    }
  }, { timeoutMs: LONG_WAIT_MS });
  return app;
}

async function post(app, msgId, visitor, question) {
  const callback = {
    project_id: 1, chat_user_id: visitor, message: question, message_type: 1, robot_id: 2, robot_name: 'Bot', channel: 3,
    channel_id: 4, module: 'chat', msg_id: msgId,
  };
  const answered = await fetch(`${app.webhook}/channels/salesmartly/${SECRET}`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(callback),
  });
  assert.equal(answered.status, 200, await answered.text());
}

/** Ends the program as `end` does and waits until it is gone; the driver goes with it. */
async function endProgram(app, end) {
  const [program] = childrenOf(app.driver.child.pid, 'veltrin');
  assert.ok(program, 'the program runs under the driver');
  await end(program);
  await waitFor('the program to end', async () => childrenOf(app.driver.child.pid, 'veltrin').length === 0 || null,
    { timeoutMs: LONG_WAIT_MS });
  await app.session.delete().catch(() => null);
  app.session = null;
  await app.driver.stop();
  app.driver = null;
}

function turnOf(database, msgId) {
  return sql(database, 'SELECT t.state || \':\' || t.delivery_state || \':\' || t.attempts FROM channel_turns t JOIN channel_messages cm '
    + `ON cm.id = t.inbound_message_id WHERE cm.external_message_id = '${msgId}'`);
}

const repliesTo = (visitor) => sentToPlatform.filter((post) => post.body.includes(visitor));

after(async () => {
  for (const response of held) response.destroy();
  for (const app of apps) {
    if (app.session) await app.session.delete().catch(() => null);
    if (app.driver) await app.driver.stop();
    if (app.home !== home) await stopApp({ home: app.home });
  }
  if (home) rmSync(home, { recursive: true, force: true });
  provider?.close();
  platform?.close();
});

test('SIGTERM and a closed window during a channel reply: answered once at the next start, never an apology', async () => {
  provider = await startModel();
  platform = await startPlatform();

  const first = await start('planned-end-first');
  let database;
  await withEvidence(first, async () => {
    const added = await invoke(first, 'create_model_provider', {
      input: { name: 'Held', baseUrl: `http://127.0.0.1:${provider.address().port}/v1`, apiKey: 'sk-e2e-end', model: 'm', temperature: 0.3, isDefault: true },
    });
    assert.ok(added.ok, added.error);
    const saved = await invoke(first, 'save_channel', {
      input: {
        channelType: 'salesmartly', name: 'SaleSmartly', enabled: true, defaultAgentId: null,
        configJson: JSON.stringify({ accessToken: 'e2e-access-token', webhookSecret: SECRET }),
      },
    });
    assert.ok(saved.ok, saved.error);
    await post(first, 'sm-end-1', 'visitor-1', QUESTIONS.first);
    await waitFor('the first reply at the model', async () => modelRequests.includes(QUESTIONS.first) || null,
      { timeoutMs: LONG_WAIT_MS });
    await endProgram(first, (pid) => process.kill(pid, 'SIGTERM'));
  });
  database = findDatabase(join(home, 'data'));
  assert.ok(database, 'the database file');
  assert.equal(turnOf(database, 'sm-end-1'), 'queued:received:0');
  assert.equal(sql(database, "SELECT count(*) FROM channel_messages WHERE direction = 'outbound'"), '0');
  // The session keeps what the user of this computer saw, marked incomplete.
  assert.equal(sql(database, `SELECT count(*) FROM messages WHERE role = 'assistant' AND content = '${ANSWERS.first.slice(0, 4)}'`), '1');
  assert.equal(sentToPlatform.length, 0);

  holding.delete(QUESTIONS.first);
  const second = await start('planned-end-second');
  await withEvidence(second, async () => {
    await waitFor('the first reply at the platform', async () => repliesTo('visitor-1').length > 0 || null, { timeoutMs: LONG_WAIT_MS });
    await post(second, 'sm-end-2', 'visitor-2', QUESTIONS.second);
    await waitFor('the second reply at the model', async () => modelRequests.includes(QUESTIONS.second) || null,
      { timeoutMs: LONG_WAIT_MS });
    // The driver may answer with an error once its browser is gone.
    await endProgram(second, () => second.session.call('DELETE', '/window').catch(() => null));
  });
  assert.equal(turnOf(database, 'sm-end-1'), 'done:delivered:1');
  assert.equal(turnOf(database, 'sm-end-2'), 'queued:received:0');
  assert.equal(repliesTo('visitor-2').length, 0);

  holding.delete(QUESTIONS.second);
  const third = await start('planned-end-third');
  await withEvidence(third, async () => {
    await waitFor('the second reply at the platform', async () => repliesTo('visitor-2').length > 0 || null, { timeoutMs: LONG_WAIT_MS });
    await waitFor('both turns done', async () => sql(database, "SELECT count(*) FROM channel_turns WHERE state = 'done'") === '2' || null,
      { timeoutMs: LONG_WAIT_MS });
  });
  for (const [visitor, answer] of [['visitor-1', ANSWERS.first], ['visitor-2', ANSWERS.second]]) {
    const replies = repliesTo(visitor);
    assert.equal(replies.length, 1, `${visitor} got ${replies.length} replies`);
    assert.ok(replies[0].body.includes(answer), replies[0].body);
  }
  assert.ok(!sentToPlatform.some((post) => post.body.includes(APOLOGY)), 'no apology reached the platform');
  assert.equal(turnOf(database, 'sm-end-2'), 'done:delivered:1');
  assert.equal(sql(database, "SELECT group_concat(status, ',') FROM channel_messages WHERE direction = 'outbound'"), 'success,success');
  assert.equal(sql(database, "SELECT group_concat(status, ',') FROM channel_messages WHERE direction = 'inbound'"), 'success,success');
});
