// End to end: the program is killed with SIGKILL while a streamed reply, a
// task run and a document import are under way, and started again on the
// same data folder. The database passes its integrity check, nothing
// half-made is visible (no reply, no document, no archive copy without its
// rows), and the runs cut short read "failed" (their steps "error") with
// the reason, never a status outside the ones a run or step can have.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, answerFileDialog, artifacts, dialogFolder, elementHelpers, findDatabase, invoke, listenOnLoopback, sql, startApp,
  stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { UI_TIMEOUT_MS, waitFor } from './webdriver.mjs';

const LONG_WAIT_MS = 120000;
const held = [];
let provider;
let first;
let second;
let lockHolder;
let files;

/** Every completion request is held: a streamed one after its first piece. */
function startStallingProvider() {
  return listenOnLoopback((request, body, response) => {
    const parsed = body ? JSON.parse(body) : {};
    held.push(response);
    if (parsed.stream === true) {
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: 'Half an ans' } }] })}\n\n`);
    }
  });
}

/** The files below a folder, as paths relative to it. */
function filesBelow(root) {
  let found = [];
  let entries = [];
  try {
    entries = readdirSync(root, { withFileTypes: true });
  } catch {
    return found;
  }
  for (const entry of entries) {
    const path = join(root, entry.name);
    if (entry.isDirectory()) found = found.concat(filesBelow(path).map((inner) => join(entry.name, inner)));
    else found.push(entry.name);
  }
  return found;
}

/** A sqlite3 process that holds the database's write lock until it ends. */
async function holdWriteLock(database) {
  const child = spawn('sqlite3', [database], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  child.stdin.write(".timeout 10000\nBEGIN IMMEDIATE;\nSELECT 'locked';\n");
  await waitFor('the write lock', async () => out.includes('locked') || null, { timeoutMs: UI_TIMEOUT_MS });
  return child;
}

function release(child) {
  if (!child || child.exitCode !== null) return;
  child.stdin.end('ROLLBACK;\n');
}

after(async () => {
  release(lockHolder);
  for (const response of held) response.destroy();
  if (second) await stopApp(second);
  if (first?.driver) await first.driver.stop();
  if (first?.home) rmSync(first.home, { recursive: true, force: true });
  if (provider) provider.close();
  if (files) rmSync(files, { recursive: true, force: true });
});

test('work cut short by SIGKILL is closed as failed after a restart and leaves nothing half-made', async () => {
  provider = await startStallingProvider();
  const quietSpeech = () => ({ VELTRIN_EDGE_TTS_URL: 'ws://127.0.0.1:9/' });
  first = await startApp('crash-first', { env: quietSpeech });
  await withEvidence(first, async () => {
    await waitForPage(first, 'the first page', FRAME_READY);
    const call = (name, args) => invoke(first, name, args);
    const port = provider.address().port;
    const added = await call('create_model_provider', {
      input: { name: 'Stalls', baseUrl: `http://127.0.0.1:${port}/v1`, apiKey: 'sk-e2e-crash', model: 'm', temperature: 0.3, isDefault: true },
    });
    assert.ok(added.ok, added.error);
    const agents = await call('list_agents', {});
    const agentId = agents.value[0].id;
    const chat = await call('create_session', { agentId, title: 'Cut short' });
    assert.ok(chat.ok, chat.error);
    const task = await call('create_task', {
      input: {
        name: 'Nightly report', description: '', taskType: 'scheduled', enabled: true, agentId, triggerType: 'manual',
        triggerConfigJson: '{}', timezone: 'UTC', prompt: 'Write the report', contextConfigJson: '{}', outputConfigJson: '{}',
        notificationConfigJson: '{}', permissionConfigJson: '{}', retryConfigJson: '{}',
      },
    });
    assert.ok(task.ok, task.error);

    // A streamed reply and a task run, both waiting on the provider.
    await first.session.execute(`window.veltrin.invoke('send_message', arguments[0]); window.veltrin.invoke('run_task_now', arguments[1]); return true;`,
      [{ sessionId: chat.value.id, content: 'Tell me everything', requestId: 'request-crash-1' }, { taskId: task.value.id }]);
    await waitFor('both requests at the provider', async () => held.length >= 2 || null, { timeoutMs: LONG_WAIT_MS });

    // An import whose rows wait for the database while its copy is already
    // archived: the moment the kill leaves a copy without rows.
    const database = findDatabase(join(first.home, 'data'));
    assert.ok(database, 'the database file');
    const dataDir = join(database, '..');
    files = dialogFolder();
    const picked = join(files, 'handbook.md');
    writeFileSync(picked, '# Handbook\n\n' + 'Every lighthouse keeps a log of its lamp.\n\n'.repeat(2000));
    lockHolder = await holdWriteLock(database);
    const { click, find } = elementHelpers(() => first, UI_TIMEOUT_MS);
    await first.session.execute(`location.hash = '#/knowledge';`);
    await find('[data-testid=knowledge-import]');
    await answerFileDialog(() => click('[data-testid=knowledge-import]'), picked, { timeoutMs: UI_TIMEOUT_MS });
    const sources = join(dataDir, 'knowledge', 'sources');
    const size = statSync(picked).size;
    await waitFor('the archive copy', async () => filesBelow(sources).some((f) => f.endsWith('handbook.md') && statSync(join(sources, f)).size === size) || null,
      { timeoutMs: LONG_WAIT_MS, intervalMs: 20 });

    // SIGKILL to the program and its web processes, all at once.
    await first.driver.stop();
    release(lockHolder);
    await waitFor('the lock holder to end', async () => lockHolder.exitCode !== null || null, { timeoutMs: UI_TIMEOUT_MS });

    // What the kill left: runs "running" for ever, a copy without rows.
    assert.equal(sql(database, "SELECT count(*) FROM agent_workflow_runs WHERE status = 'running'"), '2');
    assert.equal(sql(database, "SELECT count(*) FROM task_runs WHERE status = 'running'"), '1');
    assert.equal(sql(database, 'SELECT count(*) FROM knowledge_documents'), '0');
    assert.ok(filesBelow(sources).length > 0);

    const home = first.home;
    second = await startApp('crash-second', {
      env: () => ({ ...quietSpeech(), XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config') }),
    });
    await withEvidence(second, async () => {
      await waitForPage(second, 'the page after the restart', FRAME_READY);
      assert.equal(sql(database, 'PRAGMA integrity_check'), 'ok');
      const reason = 'The program ended before this run finished.';
      assert.equal(sql(database, "SELECT group_concat(status || ':' || error_message, '|') FROM agent_workflow_runs"),
        `failed:${reason}|failed:${reason}`);
      // Every run, step and task run holds a value its own vocabulary has.
      assert.equal(sql(database, "SELECT count(*) FROM agent_workflow_runs WHERE status NOT IN ('running', 'success', 'failed', 'cancelled')"), '0');
      assert.equal(sql(database, "SELECT count(*) FROM message_run_steps WHERE status NOT IN ('running', 'done', 'error', 'cancelled')"), '0');
      assert.equal(sql(database, "SELECT count(*) FROM task_runs WHERE status NOT IN ('running', 'success', 'failed')"), '0');
      assert.ok(Number(sql(database, "SELECT count(*) FROM message_run_steps WHERE status = 'error'")) > 0, 'the cut steps read "error"');
      assert.equal(sql(database, "SELECT count(*) FROM message_run_steps WHERE status = 'running'"), '0');
      const runs = await invoke(second, 'list_task_runs', { taskId: task.value.id });
      assert.ok(runs.ok, runs.error);
      assert.deepEqual(runs.value.map((run) => [run.status, run.errorMessage]), [['failed', reason]]);
      const messages = await invoke(second, 'list_messages', { sessionId: chat.value.id });
      assert.deepEqual(messages.value.map((m) => [m.role, m.content]), [['user', 'Tell me everything']]);
      await waitFor('the archive copy without rows to be swept', async () => filesBelow(sources).length === 0 || null,
        { timeoutMs: UI_TIMEOUT_MS });
      assert.equal(sql(database, 'SELECT count(*) FROM knowledge_documents'), '0');

      // The run history shows the cut run as a failure with its reason.
      await second.session.execute(`location.hash = '#/tasks';`);
      const helpers = elementHelpers(() => second, UI_TIMEOUT_MS);
      await helpers.click(`[data-task-id="${task.value.id}"] [data-testid=task-history]`);
      const shown = await waitFor('the cut run in the history', async () =>
        second.session.execute(`return document.querySelector('[data-testid=task-run][data-status=failed]')?.textContent || null;`),
      { timeoutMs: UI_TIMEOUT_MS });
      assert.match(shown, /Failed/);
      assert.match(shown, /The program ended before this run finished\./);
      writeFileSync(join(artifacts, 'crash-recovery-tasks.png'), Buffer.from(await second.session.screenshot(), 'base64'));
    });
  });
});
