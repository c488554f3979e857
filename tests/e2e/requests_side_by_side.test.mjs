// End to end: requests that meet in one conversation, and a status answer
// that waits for nothing. While a reply of a session is still streaming (the
// provider holds it), a second send_message to the same session and a manual
// task aimed at that session both run through the program and store their
// results; then the held reply finishes too. app_status answers its
// keys at once inside the page while the shared database connection waits
// on a write lock held outside the program. Last, a SIGTERM while a reply
// is held leaves that reply's text stored, marked incomplete, and its run
// closed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import {
  FRAME_READY, childrenOf, findDatabase, invoke, listenOnLoopback, sql, startApp, stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { UI_TIMEOUT_MS, waitFor } from './webdriver.mjs';

const held = [];
let provider;
let app;
let lockHolder;

function lastUserText(body) {
  const user = (body.messages ?? []).filter((message) => message.role === 'user').pop();
  return typeof user?.content === 'string' ? user.content : JSON.stringify(user?.content ?? '');
}

/** Holds a streamed request whose question says "hold" after its first piece; answers every other at once. */
function startProvider() {
  return listenOnLoopback((request, body, response) => {
    const parsed = body ? JSON.parse(body) : {};
    const question = lastUserText(parsed);
    if (parsed.stream !== true) {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
      return;
    }
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    const piece = (content) => response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`);
    if (question.includes('hold')) {
      piece('Slowly ');
      held.push({ finish: () => { piece('but surely.'); response.end('data: [DONE]\n\n'); } });
      return;
    }
    piece(`Answer to: ${question}`);
    response.end('data: [DONE]\n\n');
  });
}

before(async () => {
  provider = await startProvider();
  app = await startApp('side-by-side', { env: () => ({ VELTRIN_EDGE_TTS_URL: 'ws://127.0.0.1:9/' }) });
});

after(async () => {
  if (lockHolder && lockHolder.exitCode === null) lockHolder.kill('SIGKILL');
  for (const request of held) request.finish();
  await stopApp(app);
  if (provider) provider.close();
});

test('a send and a task aimed at a session with a reply in progress both run and store their results', async () => {
  await withEvidence(app, async () => {
    await waitForPage(app, 'the page', FRAME_READY);
    const added = await invoke(app, 'create_model_provider', {
      input: { name: 'Holds', baseUrl: `http://127.0.0.1:${provider.address().port}/v1`, apiKey: 'sk-e2e-side', model: 'm', temperature: 0.3, isDefault: true },
    });
    assert.ok(added.ok, added.error);
    const agents = await invoke(app, 'list_agents', {});
    const chat = await invoke(app, 'create_session', { agentId: agents.value[0].id, title: 'Busy' });
    assert.ok(chat.ok, chat.error);
    const sessionId = chat.value.id;

    // The first reply streams its first piece and then waits.
    await app.session.execute(`
      window.__heldSend = null;
      window.veltrin.invoke('send_message', arguments[0]).then(
        (value) => (window.__heldSend = { ok: true, value }),
        (error) => (window.__heldSend = { ok: false, error: String(error && error.message || error) }));
      return true;`, [{ sessionId, content: 'Please hold on to this one', requestId: 'request-held' }]);
    await waitFor('the held reply at the provider', async () => held.length === 1 || null, { timeoutMs: UI_TIMEOUT_MS });

    const second = await invoke(app, 'send_message', { sessionId, content: 'A second question', requestId: 'request-second' });
    assert.ok(second.ok, second.error);
    assert.equal(second.value.messages.at(-1).content, 'Answer to: A second question');

    const task = await invoke(app, 'create_task', {
      input: {
        name: 'Into the busy chat', description: '', taskType: 'scheduled', enabled: true, agentId: agents.value[0].id,
        triggerType: 'manual', triggerConfigJson: '{}', timezone: 'UTC', prompt: 'Report from the task',
        contextConfigJson: '{}', outputConfigJson: JSON.stringify({ targetSessionId: sessionId }),
        notificationConfigJson: '{}', permissionConfigJson: '{}', retryConfigJson: '{}',
      },
    });
    assert.ok(task.ok, task.error);
    const ran = await invoke(app, 'run_task_now', { taskId: task.value.id });
    assert.ok(ran.ok, ran.error);
    assert.equal(ran.value.status, 'success', JSON.stringify(ran.value));
    assert.equal(ran.value.sessionId, sessionId);
    assert.equal(ran.value.outputText, 'Answer to: Report from the task');
    assert.equal(held.length, 1, 'the held reply is still being written');

    held[0].finish();
    const first = await waitFor('the held reply to finish', () =>
      app.session.execute('return window.__heldSend;'), { timeoutMs: UI_TIMEOUT_MS });
    assert.ok(first.ok, first.error);
    const listed = await invoke(app, 'list_messages', { sessionId });
    assert.deepEqual(listed.value.filter((m) => m.role === 'assistant').map((m) => m.content).sort(),
      ['Answer to: A second question', 'Answer to: Report from the task', 'Slowly but surely.']);
  });
});

test('app_status answers its keys at once while the database is busy', async () => {
  await withEvidence(app, async () => {
    const database = findDatabase(join(app.home, 'data'));
    assert.ok(database, 'the database file');
    lockHolder = spawn('sqlite3', [database], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    lockHolder.stdout.on('data', (chunk) => (out += chunk));
    lockHolder.stdin.write(".timeout 10000\nBEGIN IMMEDIATE;\nSELECT 'locked';\n");
    await waitFor('the write lock', async () => out.includes('locked') || null, { timeoutMs: UI_TIMEOUT_MS });

    const sessions = await invoke(app, 'list_sessions', {});
    // A write that now waits for SQLite's lock while it holds the program's.
    await app.session.execute(`window.veltrin.invoke('send_message', arguments[0]).catch(() => null); return true;`,
      [{ sessionId: sessions.value[0].id, content: 'Blocked for a while', requestId: 'request-blocked' }]);
    await new Promise((resolve) => setTimeout(resolve, 500));

    const answered = await app.session.executeAsync(`
      const done = arguments[0];
      const started = performance.now();
      window.veltrin.invoke('app_status', {}).then(
        (value) => done({ ok: true, keys: Object.keys(value), value, ms: performance.now() - started }),
        (error) => done({ ok: false, error: String(error && error.message || error) }));`);
    const waited = Date.now();
    const behind = await invoke(app, 'list_sessions', {});
    const lockedFor = Date.now() - waited;
    lockHolder.stdin.end('ROLLBACK;\n');

    assert.ok(answered.ok, answered.error);
    assert.deepEqual(answered.keys, ['name', 'version', 'storage', 'runtime']);
    assert.match(answered.value.storage, /^SQLite: .*\.db$/);
    assert.ok(behind.ok, behind.error);
    // The lock was really taken meanwhile: a command that needs it waited.
    assert.ok(lockedFor > answered.ms + 1000, `app_status took ${answered.ms} ms, a locking command ${lockedFor} ms`);
  });
});

test('a SIGTERM while a reply streams stores its text marked incomplete and closes its run', async () => {
  await withEvidence(app, async () => {
    const sessions = await invoke(app, 'list_sessions', {});
    const sessionId = sessions.value.find((s) => s.title === 'Busy').id;
    const waiting = held.length;
    await app.session.execute(`window.veltrin.invoke('send_message', arguments[0]).catch(() => null); return true;`,
      [{ sessionId, content: 'Please hold while I leave', requestId: 'request-cut' }]);
    await waitFor('the reply at the provider', async () => held.length === waiting + 1 || null,
      { timeoutMs: UI_TIMEOUT_MS });
    const database = findDatabase(join(app.home, 'data'));
    const [program] = childrenOf(app.driver.child.pid, 'veltrin');
    assert.ok(program, 'the program runs under the driver');

    process.kill(program, 'SIGTERM');
    await waitFor('the program to end', async () => childrenOf(app.driver.child.pid, 'veltrin').length === 0 || null,
      { timeoutMs: UI_TIMEOUT_MS });
    await app.session.delete().catch(() => null);
    app.session = null;

    assert.equal(sql(database, "SELECT status FROM agent_workflow_runs WHERE request_id = 'request-cut'"), 'failed');
    const reply = sql(database, "SELECT m.content FROM messages m JOIN message_run_steps s ON s.message_id = m.id "
      + "WHERE s.request_id = 'request-cut' LIMIT 1");
    assert.equal(reply, 'Slowly');
    assert.match(sql(database, "SELECT label || '|' || status FROM message_run_steps WHERE request_id = 'request-cut' "
      + 'ORDER BY sequence DESC LIMIT 1'), /^(Reply incomplete|回复不完整)\|error$/);
  });
});
