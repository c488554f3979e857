// End to end: a reply is streaming when the page goes. Loaded again, the page
// shows the reply whole from its first piece, as the user's own with Stop,
// takes no second question until it ends, and then shows the stored reply
// once, in its place; the conversation stores question and answer in order.
// A send beside a 30 MB knowledge upload reaches the provider about as soon
// as one alone. Last, the page's web process is killed while a reply
// streams: the window loads the page again and the page takes the reply
// over. The driver's session ends with the process it drove, so that last
// part is watched through the page's console in the program's output, and
// what the page draws is watched in the first part, where the page is
// loaded again the way the window does it (a reload of the same page).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, artifacts, childrenOf, findDatabase, invoke, listenOnLoopback, saveScreenshot, sql, startApp, stopApp, waitForPage,
  withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 30000;
const WEB_PROCESS = 'WebKitWebProces';
/** Pieces the provider streams before it holds the rest back, and how far apart. */
const EARLY_PIECES = 30;
const PIECE_GAP_MS = 40;
/** How much later than alone a send beside an upload may reach the provider. */
const BESIDE_SLACK_MS = 200;
const UPLOAD_MB = 30;
/** How long a 30 MB upload may take to end on a loaded machine with a sanitizer build. */
const UPLOAD_END_LIMIT_MS = 180000;
/** What the page writes to its console when it takes over running replies. */
const TAKEN_OVER = 'replies running when the page loaded, taken over: 1';
const log = join(artifacts, 'reply-across-reload-driver-and-app.log');
// The log is appended to by every run: only what this run wrote counts.
let logStart = 0;
const logged = () => readFileSync(log, 'utf8').slice(logStart);

let app;
let provider;
let sessionId;
const exec = (script, args = []) => app.session.execute(script, args);

/**
 * A provider that streams EARLY_PIECES numbered pieces to a question holding
 * "hold" (the newest message), then waits for `release()` before the last piece and the end;
 * other questions get one piece at once. Every chat request is kept with
 * when it came.
 */
async function startHoldingProvider() {
  const received = [];
  // Each held reply waits for its own release.
  let release = () => {};
  let released = null;
  const hold = () => {
    released = new Promise((resolve) => (release = resolve));
  };
  hold();
  const server = await listenOnLoopback(async (request, body, response) => {
    const parsed = body ? JSON.parse(body) : {};
    received.push({ at: Date.now(), body: parsed });
    if (parsed.stream !== true) {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
      return;
    }
    const send = (content) => response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`);
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    const question = JSON.stringify((parsed.messages ?? []).at(-1) ?? {});
    if (question.includes('hold')) {
      // Taken when the request comes: the test may release it while its
      // early pieces are still on their way.
      const mine = released;
      for (let piece = 1; piece <= EARLY_PIECES; piece++) {
        send(`part ${piece}. `);
        await new Promise((resolve) => setTimeout(resolve, PIECE_GAP_MS));
      }
      await mine;
      send('THE END');
    } else {
      send('Noted.');
    }
    response.end('data: [DONE]\n\n');
  });
  return {
    server, received, baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
    release() {
      release();
      hold();
    },
  };
}

function webProcesses() {
  const [program] = childrenOf(app.driver.child.pid, 'veltrin');
  assert.ok(program, 'the program runs under the driver');
  const below = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (rest[0] !== 'Z') below.set(Number(entry), { ppid: Number(rest[1]), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const queue = [program];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [pid, { ppid, comm }] of below) {
      if (ppid !== parent) continue;
      queue.push(pid);
      if (comm === WEB_PROCESS) found.push(pid);
    }
  }
  return found;
}

async function must(name, args) {
  const answer = await invoke(app, name, args);
  assert.ok(answer.ok, `${name}: ${answer.error}`);
  return answer.value;
}

/** What the open conversation shows: the live reply, the stored replies, and the composer's state. */
const SHOWN = `
  const live = document.querySelector('[data-testid=chat-live]');
  const replies = [...document.querySelectorAll('[data-testid=chat-history] .chat-message-assistant')];
  return {
    live: live ? { text: live.querySelector('[data-testid=chat-live-reply]').textContent, origin: live.dataset.origin,
                   caption: live.querySelector('.chat-meta')?.textContent ?? '' } : null,
    replies: replies.filter((node) => node.dataset.testid !== 'chat-live').map((node) => node.textContent),
    stop: !!document.querySelector('[data-testid=chat-stop]'),
    sendDisabled: document.querySelector('[data-testid=chat-send]')?.disabled ?? null,
  };`;

before(async () => {
  logStart = existsSync(log) ? readFileSync(log, 'utf8').length : 0;
  app = await startApp('reply-across-reload');
  await waitForPage(app, 'the page', FRAME_READY);
  provider = await startHoldingProvider();
  await must('create_model_provider', {
    input: { name: 'E2E held', baseUrl: provider.baseUrl, apiKey: 'sk-e2e-held', model: 'e2e-model', temperature: 0.3, isDefault: true },
  });
  const agents = await must('list_agents', {});
  sessionId = (await must('create_session', { agentId: agents[0].id, title: 'Across a reload' })).id;
  await exec('window.__e2eBefore = true; location.reload();');
  await waitForPage(app, 'the page again', `!window.__e2eBefore && ${FRAME_READY}`);
});

after(async () => {
  await stopApp(app).catch(() => app?.driver?.stop());
  if (provider) provider.server.close();
});

const current = { get session() { return app?.session; }, get name() { return 'reply-across-reload'; } };

/** Opens the conversation and sends `text` from its composer. */
async function sendFromComposer(text) {
  await waitFor('the conversation listed', () => exec('return !!document.querySelector(arguments[0]);',
    [`[data-session-id="${sessionId}"]`]), { timeoutMs: UI_TIMEOUT_MS });
  await exec('document.querySelector(arguments[0]).click();', [`[data-session-id="${sessionId}"]`]);
  await waitFor('the composer to take typing', () => exec(
    "const input = document.querySelector('[data-testid=chat-input]'); return input && !input.readOnly ? true : null;"),
  { timeoutMs: UI_TIMEOUT_MS });
  await exec(`const input = document.querySelector('[data-testid=chat-input]');
    input.value = arguments[0];
    input.dispatchEvent(new Event('input', { bubbles: true }));`, [text]);
  await waitFor('Send ready', () => exec(
    "const send = document.querySelector('[data-testid=chat-send]'); return send && !send.disabled ? true : null;"),
  { timeoutMs: UI_TIMEOUT_MS });
  await exec("document.querySelector('[data-testid=chat-send]').click();");
}

/** Waits until the live reply shows a third of its early pieces. */
function aThirdDrawn() {
  return waitFor('a third of the reply drawn', async () => {
    const shown = await exec(SHOWN);
    return shown.live && shown.live.text.includes(`part ${EARLY_PIECES / 3}.`) ? true : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

test('a reply streaming when the page is loaded again comes back whole, with Stop, and once when done', () => withEvidence(current, async () => {
  await sendFromComposer('Please hold this answer');
  await aThirdDrawn();
  await exec('window.__e2eBefore = true; location.reload();');
  await waitForPage(app, 'the page back', `!window.__e2eBefore && ${FRAME_READY}`, { timeoutMs: UI_TIMEOUT_MS });
  await exec('const item = document.querySelector(arguments[0]); if (item && item.getAttribute("aria-current") !== "true") item.click();',
    [`[data-session-id="${sessionId}"]`]);

  // Whole from its first piece, the user's own (no caption), with Stop.
  const back = await waitFor('the running reply shown again', async () => {
    const shown = await exec(SHOWN);
    return shown.live && shown.live.text.includes(`part ${EARLY_PIECES}.`) ? shown : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.ok(back.live.text.startsWith('part 1. part 2. '), `the reply came back cut: "${back.live.text.slice(0, 80)}"`);
  assert.equal(back.live.origin, 'page');
  assert.equal(back.live.caption, '', 'the user\'s reply was captioned as a channel\'s or a task\'s');
  assert.ok(back.stop, 'no Stop after the reload');
  await saveScreenshot(app, 'reply-across-reload-taken-over');
  // A second question is not taken while it runs.
  const requests = provider.received.length;
  await exec(`const input = document.querySelector('[data-testid=chat-input]');
    input.value = 'A second question meanwhile';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(provider.received.length, requests, 'a second question started a second reply beside the first');

  provider.release();
  const done = await waitFor('the stored reply in the live one\'s place', async () => {
    const shown = await exec(SHOWN);
    return shown.live === null && shown.replies.some((text) => text.includes('THE END')) ? shown : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(done.replies.filter((text) => text.includes('part 1.')).length, 1, 'the reply is drawn more than once');
  assert.ok(!done.stop, 'Stop stayed after the reply ended');
  const stored = sql(findDatabase(join(app.home, 'data')),
    `SELECT role || ':' || substr(content, 1, 12) FROM messages WHERE session_id = '${sessionId}' ORDER BY created_at, rowid`);
  assert.deepEqual(stored.trim().split('\n').map((line) => line.trimEnd()), ['user:Please hold', 'assistant:part 1. part']);
}));

test('a send beside a 30 MB knowledge upload reaches the provider as soon as one alone', () => withEvidence(current, async () => {
  // Runs in the page: starts an upload of `megabytes` (none for the control)
  // and sends `content` right after it, as a user who adds an item and asks
  // at once; answers when the send was made (ms since the epoch).
  const SEND = `
    const [sessionId, content, megabytes] = arguments;
    const item = megabytes > 0 ? 'word '.repeat(Math.ceil(megabytes * 1024 * 1024 / 5)) : '';
    if (megabytes > 0) {
      window.__uploadStarted = Date.now();
      window.veltrin.invoke('create_knowledge', { input: { title: 'Beside a send', content: item, source: 'e2e' } })
        .then(() => 'stored', (error) => String(error))
        .then((end) => (window.__uploadEnd = { end, ms: Date.now() - window.__uploadStarted }));
    }
    const at = Date.now();
    window.veltrin.invoke('send_message', { sessionId, content, requestId: 'request_' + crypto.randomUUID() });
    return at;`;
  const reached = async (content, megabytes) => {
    const sentAt = await exec(SEND, [sessionId, content, megabytes]);
    const request = await waitFor(`"${content}" at the provider`, () => provider.received.find(
      (entry) => entry.body.stream === true && JSON.stringify(entry.body.messages ?? []).includes(content)) ?? null,
    { timeoutMs: UI_TIMEOUT_MS });
    return request.at - sentAt;
  };
  const alone = await reached('Alone, before the upload', 0);
  const beside = await reached('Beside the upload', UPLOAD_MB);
  // The upload itself still comes whole (and its indexing, which holds the
  // database's write lock, is over before the next part stores a reply).
  const upload = await waitFor('the upload to end', () => exec('return window.__uploadEnd ?? null;'), { timeoutMs: UPLOAD_END_LIMIT_MS });
  console.log(`a send reached the provider ${alone} ms after it was sent alone, ${beside} ms beside a ${UPLOAD_MB} MB upload ` +
    `(which took ${upload.ms} ms)`);
  assert.equal(upload.end, 'stored');
  assert.ok(beside <= alone + BESIDE_SLACK_MS, `the send beside the upload took ${beside} ms, alone ${alone} ms`);
}));

test('a reply streaming when the web process is killed is taken over by the page the window loads again', () => withEvidence(current, async () => {
  await sendFromComposer('Please hold this one too');
  await aThirdDrawn();
  const before = webProcesses();
  assert.ok(before.length > 0, 'no web process found under the program');
  const logBefore = logged().length;
  for (const pid of before) process.kill(pid, 'SIGKILL');
  await waitFor('a new web process', () => {
    const now = webProcesses();
    return now.length > 0 && now.every((pid) => !before.includes(pid)) ? true : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  await waitFor('the page to take the reply over', () => logged().slice(logBefore).includes(TAKEN_OVER) || null,
    { timeoutMs: UI_TIMEOUT_MS });
  provider.release();
  const database = findDatabase(join(app.home, 'data'));
  await waitFor('the reply stored', () => sql(database,
    `SELECT COUNT(*) FROM messages WHERE session_id = '${sessionId}' AND role = 'assistant' AND content LIKE '%THE END'`).trim() === '2' || null,
  { timeoutMs: UI_TIMEOUT_MS });
}));
