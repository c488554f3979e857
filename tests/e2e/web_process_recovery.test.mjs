// End to end: the web process that draws the window is killed; the window
// loads its page again by itself, the open conversation comes back with its
// stored draft, and a notice says what happened. A reload the page asks for
// itself (the control) shows no notice. Screenshots of the notice are kept
// in the artifacts folder.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { FRAME_READY, childrenOf, invoke, saveScreenshot, startApp, startReplyingProvider, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 30000;
/** The name the kernel gives the engine's page process (cut to 15 characters). */
const WEB_PROCESS = 'WebKitWebProces';
const DRAFT = 'A draft typed before the page went away, 页面消失之前的草稿.';

let app;
let provider;
let sessionId;
const exec = (script, args = []) => app.session.execute(script, args);

/** Every process below `root`, found through /proc. */
function descendants(root) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (rest[0] === 'Z') continue;
      parents.set(Number(entry), { ppid: Number(rest[1]), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const queue = [root];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [pid, { ppid, comm }] of parents) {
      if (ppid !== parent) continue;
      found.push({ pid, comm });
      queue.push(pid);
    }
  }
  return found;
}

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

before(async () => {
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
  await stopApp(app);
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
  await waitFor('the draft stored', async () => (await invoke(app, 'get_composer_draft', { sessionId })).value === DRAFT || null,
    { timeoutMs: UI_TIMEOUT_MS });

  // The control: a reload the page asks for says nothing.
  await exec('window.__e2eBefore = true; location.reload();');
  await waitForPage(app, 'the page reloaded', `!window.__e2eBefore && ${FRAME_READY}`);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(await exec(NOTICE), '', 'a reload the page asked for was reported as a recovery');

  const before = webProcesses();
  assert.ok(before.length > 0, 'no web process found under the program');
  await exec('window.__e2eBefore = true;');
  for (const pid of before) process.kill(pid, 'SIGKILL');
  const killed = Date.now();

  await waitForPage(app, 'the page to come back by itself', `!window.__e2eBefore && ${FRAME_READY}`, { timeoutMs: UI_TIMEOUT_MS });
  const back = Date.now() - killed;
  const after = webProcesses();
  assert.ok(after.length > 0 && after.every((pid) => !before.includes(pid)), 'the page runs in a new web process');
  const notice = await waitFor('the notice', async () => (await exec(NOTICE)) || null, { timeoutMs: UI_TIMEOUT_MS });
  assert.match(notice, /stopped unexpectedly and was loaded again/);
  await saveScreenshot(app, 'web-process-recovery-notice');
  const composer = await waitFor('the conversation and its draft', () => exec(`
    const open = document.querySelector('[data-session-id="' + arguments[0] + '"][aria-current="true"]');
    const input = document.querySelector('[data-testid=chat-input]');
    return open && input && input.value ? input.value : null;`, [sessionId]), { timeoutMs: UI_TIMEOUT_MS });
  console.log(`the page came back ${back} ms after its web process was killed; notice: "${notice}"`);
  assert.equal(composer, DRAFT, 'the draft did not come back');
  // The page answers as before.
  assert.ok((await invoke(app, 'list_sessions', {})).ok);
}));
