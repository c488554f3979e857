// End to end: the web process that draws the window is killed; the window
// loads its page again by itself and tells it what happened, the stored
// draft untouched. A reload the page asks for itself (the control) shows no
// notice. (The notice itself is drawn by the frame: see pageReloaded.test.ts.)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, artifacts, childrenOf, descendants, findDatabase, invoke, sql, startApp, startReplyingProvider, stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 30000;
/** The name the kernel gives the engine's page process (cut to 15 characters). */
const WEB_PROCESS = 'WebKitWebProces';
const DRAFT = 'A draft typed before the page went away, 页面消失之前的草稿.';
/** What the program logs once the page is back and told why. */
const BACK_LINE = 'the page is back after its web process ended, and is told so';
const log = join(artifacts, 'web-process-recovery-driver-and-app.log');

let app;
let provider;
let sessionId;
const exec = (script, args = []) => app.session.execute(script, args);

function webProcesses() {
  const [program] = childrenOf(app.driver.child.pid, 'veltrin');
  assert.ok(program, 'the program runs under the driver');
  return descendants(program).filter((process) => process.comm === WEB_PROCESS).map((process) => process.pid);
}

async function must(name, args) {
  const answer = await invoke(app, name, args);
  assert.ok(answer.ok, `${name}: ${answer.error}`);
  return answer.value;
}

const NOTICE = "return [...document.querySelectorAll('.toast-text')].map((node) => node.textContent).join('\\n');";

// The log is appended to by every run: only what this run wrote counts.
let logStart = 0;
const logged = () => readFileSync(log, 'utf8').slice(logStart);

before(async () => {
  logStart = existsSync(log) ? readFileSync(log, 'utf8').length : 0;
  app = await startApp('web-process-recovery');
  await waitForPage(app, 'the page', FRAME_READY);
  provider = await startReplyingProvider('Noted.');
  await must('create_model_provider', {
    input: { name: 'E2E recovery', baseUrl: provider.baseUrl, apiKey: 'sk-e2e-recovery', model: 'e2e-model', temperature: 0.3, isDefault: true },
  });
  const agents = await must('list_agents', {});
  sessionId = (await must('create_session', { agentId: agents[0].id, title: 'Recovered' })).id;
  await exec('window.__e2eBefore = true; location.reload();');
  await waitForPage(app, 'the page again', `!window.__e2eBefore && ${FRAME_READY}`);
});

after(async () => {
  // The driver's session went with the killed process: deleting it may fail.
  await stopApp(app).catch(() => app?.driver?.stop());
  if (provider) provider.server.close();
});

test('a killed web process: the page comes back by itself with the draft, and says so', () => withEvidence(app, async () => {
  await waitFor('the conversation listed', () => exec('return !!document.querySelector(arguments[0]);',
    [`[data-session-id="${sessionId}"]`]), { timeoutMs: UI_TIMEOUT_MS });
  await exec('document.querySelector(arguments[0]).click();', [`[data-session-id="${sessionId}"]`]);
  const input = await app.session.find('[data-testid=chat-input]', { timeoutMs: UI_TIMEOUT_MS });
  await waitFor('the composer to take typing', () => exec(
    "const input = document.querySelector('[data-testid=chat-input]'); return input && !input.readOnly ? true : null;"),
  { timeoutMs: UI_TIMEOUT_MS });
  await app.session.call('POST', `/element/${input}/value`, { text: DRAFT });
  // The page writes the draft once typing pauses.
  await waitFor('the draft stored', async () => (await invoke(app, 'get_composer_draft', { sessionId })).value?.content === DRAFT || null,
    { timeoutMs: UI_TIMEOUT_MS });

  // The control: a reload the page asks for says nothing.
  await exec('window.__e2eBefore = true; location.reload();');
  await waitForPage(app, 'the page reloaded', `!window.__e2eBefore && ${FRAME_READY}`);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(await exec(NOTICE), '', 'a reload the page asked for was reported as a recovery');
  assert.ok(!logged().includes(BACK_LINE), 'a reload the page asked for was logged as a recovery');

  const before = webProcesses();
  assert.ok(before.length > 0, 'no web process found under the program');
  const logBefore = logged().length;
  for (const pid of before) process.kill(pid, 'SIGKILL');
  const killed = Date.now();

  // The driver's session ends with the process it drove, so the page is
  // watched from outside: a new web process, and the program's log saying
  // the page announced itself again and was told what happened.
  const after = await waitFor('a new web process', () => {
    const now = webProcesses();
    return now.length > 0 && now.every((pid) => !before.includes(pid)) ? now : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  await waitFor('the page to come back and be told', () => logged().slice(logBefore).includes(BACK_LINE) || null,
    { timeoutMs: UI_TIMEOUT_MS });
  const back = Date.now() - killed;
  console.log(`the page came back in web process ${after.join(', ')} and was told so ${back} ms after the kill`);
  assert.ok(logged().slice(logBefore).includes('the page\'s web process ended unexpectedly; loading the page again'));
  // What it read on coming back: the stored draft, untouched by the end.
  assert.equal(sql(findDatabase(join(app.home, 'data')), `SELECT value FROM app_settings WHERE key = 'composer_draft.${sessionId}'`)
    .includes(DRAFT), true, 'the stored draft was lost');
}));
