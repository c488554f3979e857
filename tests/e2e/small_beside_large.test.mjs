// End to end: nothing small waits behind something large. While a 30 MB
// knowledge item uploads from the page, a conversation opened shows its
// stored draft within moments, the box taking no typing until it has, and
// typing goes after it; SIGTERM and SIGHUP 100 ms after typing, during such
// an upload, keep what was typed; and a conversation's history shows as soon
// as when it is opened alone. Ten quick switches away from a conversation
// with an 8 MB message leave the one the user settled on shown as soon as it
// is when opened alone. A long message sent just before SIGTERM is stored,
// or stays the draft. Each beside its control in the same run.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, childrenOf, findDatabase, invoke, sql, startApp, startReplyingProvider, stopApp, waitForPage,
  withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 20000;
/** The stored draft is in the composer this soon after the conversation is opened, upload or not. */
const DRAFT_SHOWN_LIMIT_MS = 2000;
/** The conversation settled on is shown this soon after the last of the quick switches. */
const SETTLED_LIMIT_MS = 2000;
/** A conversation's history is shown this soon after it is opened, upload or not. */
const HISTORY_SHOWN_LIMIT_MS = 2000;
/** How long a 30 MB upload may take to end on a loaded machine with a sanitizer build. */
const UPLOAD_END_LIMIT_MS = 180000;
const HISTORY_MESSAGE = 'The history answers beside an upload.';
const UPLOAD_MB = 30;
const LONG_MESSAGE_MB = 8;
const SWITCHES = 10;
/** The kept draft's bound, in characters. */
const KEPT_CHARS = 20000;

let app;
let home;
let provider;
const exec = (script, args = []) => app.session.execute(script, args);
const ids = {};
const drafts = {};

/** Whether a process has ended (a zombie waiting for its parent counts as ended). */
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return ['Z', 'X'].includes(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch {
    return true;
  }
}

async function start(tag) {
  app = await startApp(`small-beside-large-${tag}`, {
    env: (fresh) => {
      if (!home) return {};
      rmSync(fresh, { recursive: true, force: true });
      return { XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config') };
    },
  });
  home ??= app.home;
  app.home = null;
  await waitForPage(app, 'the page', FRAME_READY);
  await waitFor('the conversations listed', () => exec('return !!document.querySelector("[data-session-id]");'),
    { timeoutMs: UI_TIMEOUT_MS });
}

/** Ends the program with `signal` and waits until it is gone. */
async function endBy(signal) {
  const [program] = childrenOf(app.driver.child.pid, 'veltrin');
  assert.ok(program, 'the program runs under the driver');
  process.kill(program, signal);
  await waitFor('the program to end', () => (ended(program) ? true : null), { timeoutMs: UI_TIMEOUT_MS });
  await app.driver.stop().catch(() => null);
  app = null;
}

/** Types `text` into the composer after what it holds, as a user does (no clearing first). */
async function typeMore(text) {
  const element = await app.session.find('[data-testid=chat-input]', { timeoutMs: UI_TIMEOUT_MS });
  await app.session.call('POST', `/element/${element}/value`, { text });
}

async function must(name, args) {
  const answer = await invoke(app, name, args);
  assert.ok(answer.ok, `${name}: ${answer.error}`);
  return answer.value;
}

// Starts a knowledge item of `megabytes` on its way from the page, as the
// Knowledge page saves one, without waiting for it; window.__upload holds
// its end, and window.__uploadEnded says whether it came.
const START_UPLOAD = `
  const [megabytes, title] = arguments;
  const content = 'word '.repeat(Math.ceil(megabytes * 1024 * 1024 / 5));
  window.__uploadEnded = false;
  window.__upload = window.veltrin.invoke('create_knowledge', { input: { title, content, source: 'e2e' } })
    .then(() => 'stored', (error) => String(error))
    .then((end) => { window.__uploadEnded = true; return end; });
  return true;`;

// Opens the conversation `id` by its button and watches its composer: when
// the stored draft `expected` is there, and whether the box ever took
// typing while it showed something else. Answers the time in ms.
const OPEN_AND_WATCH = `
  const [id, expected, limit, done] = arguments;
  (async () => {
    const input = () => document.querySelector('[data-testid=chat-input]');
    const current = () => document.querySelector('[data-session-id="' + id + '"][aria-current="true"]');
    const clicked = performance.now();
    document.querySelector('[data-session-id="' + id + '"]').click();
    let editableEarly = false;
    while (!(current() && input() && input().value === expected)) {
      if (current() && input() && !input().readOnly && input().value !== expected) editableEarly = true;
      if (performance.now() - clicked > limit) break;
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    const ms = performance.now() - clicked;
    const value = input() ? input().value : '';
    done({ ms, shown: value === expected, editableEarly, length: value.length, tail: value.slice(-60) });
  })().catch((error) => done({ failure: String(error && error.message || error) }));`;

before(async () => {
  await start('first');
  provider = await startReplyingProvider('Noted.');
  await must('create_model_provider', {
    input: { name: 'E2E lanes', baseUrl: provider.baseUrl, apiKey: 'sk-e2e-lanes', model: 'e2e-model', temperature: 0.3, isDefault: true },
  });
  const agents = await must('list_agents', {});
  for (const name of ['control', 'drafted', 'short', 'long', 'history', 'sent']) {
    ids[name] = (await must('create_session', { agentId: agents[0].id, title: `Lanes ${name}` })).id;
  }
  // Stored drafts the page has not read yet: it reads each as it opens it.
  for (const name of ['control', 'drafted']) {
    // Long, with room for what is typed below within the bound.
    drafts[name] = `${name} draft, 草稿 `.repeat(KEPT_CHARS).slice(0, KEPT_CHARS - 1000);
    await must('save_composer_draft', { sessionId: ids[name], content: drafts[name] });
  }
  const database = findDatabase(join(home, 'data'));
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', database, `
    INSERT INTO messages (id, session_id, role, content, created_at) VALUES
      ('message_e2e_short', '${ids.short}', 'assistant', 'The short conversation answers at once.', 1),
      ('message_e2e_history', '${ids.history}', 'assistant', '${HISTORY_MESSAGE}', 1),
      ('message_e2e_long', '${ids.long}', 'assistant', replace(hex(zeroblob(${LONG_MESSAGE_MB * 1024 * 1024 / 2})), '00', 'ab'), 1);`]);
  // The list shows conversations made behind the page's back once it loads again.
  await exec('window.__e2eBefore = true; location.reload();');
  await waitForPage(app, 'the page again', `!window.__e2eBefore && ${FRAME_READY}`);
  await waitFor('the new conversations listed', () => exec('return !!document.querySelector(arguments[0]);',
    [`[data-session-id="${ids.sent}"]`]), { timeoutMs: UI_TIMEOUT_MS });
});

after(async () => {
  if (app) await stopApp(app);
  if (provider) provider.server.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

const current = { get session() { return app?.session; }, get name() { return app?.name ?? 'small-beside-large'; } };

test('a stored draft shows before typing while 30 MB uploads, and an end by signal keeps what was typed', () => withEvidence(current, async () => {
  const control = await app.session.executeAsync(OPEN_AND_WATCH, [ids.control, drafts.control, 30000]);
  assert.equal(control.failure, undefined, control.failure);
  assert.ok(await exec(START_UPLOAD, [UPLOAD_MB, 'Uploading beside a draft']));
  // The upload is under way: its command holds the program's ordered line.
  await new Promise((resolve) => setTimeout(resolve, 300));
  const beside = await app.session.executeAsync(OPEN_AND_WATCH, [ids.drafted, drafts.drafted, 30000]);
  assert.equal(beside.failure, undefined, beside.failure);
  console.log(`stored draft shown ${control.ms.toFixed(0)} ms after opening alone, ${beside.ms.toFixed(0)} ms beside a ${UPLOAD_MB} MB upload`);
  assert.ok(beside.shown && control.shown, 'the stored draft never came');
  assert.ok(beside.ms < DRAFT_SHOWN_LIMIT_MS, `the stored draft came ${beside.ms} ms after opening beside the upload`);
  assert.equal(beside.editableEarly || control.editableEarly, false, 'the box took typing before the stored draft was in it');
  // Typing goes after the stored text, never over it.
  await typeMore(' and more');
  assert.equal(await exec("return document.querySelector('[data-testid=chat-input]').value;"), `${drafts.drafted} and more`);

  let expected = `${drafts.drafted} and more`;
  for (const signal of ['SIGTERM', 'SIGHUP']) {
    assert.ok(await exec(START_UPLOAD, [UPLOAD_MB, `Uploading before ${signal}`]));
    await new Promise((resolve) => setTimeout(resolve, 300));
    const more = ` typed before ${signal}, 结束之前`;
    await typeMore(more);
    expected += more;
    await new Promise((resolve) => setTimeout(resolve, 100));
    await endBy(signal);
    await start(`after-${signal}`);
    const opened = await app.session.executeAsync(OPEN_AND_WATCH, [ids.drafted, expected, 10000]);
    assert.equal(opened.failure, undefined, opened.failure);
    assert.ok(opened.shown, `the text typed 100 ms before ${signal} during an upload was lost: ` +
      `the box held ${opened.length} characters ending "${opened.tail}", not ${expected.length} ending "${expected.slice(-60)}"`);
  }
}));

test('ten quick switches away from an 8 MB message leave the settled conversation shown at once', () => withEvidence(current, async () => {
  // Runs in the page: clicks through the conversations `path` `every` ms
  // apart and answers how long after the last click the short
  // conversation's message was shown.
  const SWITCH = `
    const [path, every, expected, limit, done] = arguments;
    (async () => {
      const shown = () => {
        const history = document.querySelector('[data-testid=chat-history]');
        const settled = document.querySelector('[data-session-id="' + path[path.length - 1] + '"][aria-current="true"]');
        return !!settled && !!history && history.textContent.includes(expected);
      };
      for (const id of path) {
        document.querySelector('[data-session-id="' + id + '"]').click();
        await new Promise((resolve) => setTimeout(resolve, every));
      }
      const last = performance.now() - every;
      while (!shown() && performance.now() - last < limit) await new Promise((resolve) => setTimeout(resolve, 10));
      done({ ms: performance.now() - last, shown: shown() });
    })().catch((error) => done({ failure: String(error && error.message || error) }));`;
  const message = 'The short conversation answers at once.';
  await app.session.executeAsync(OPEN_AND_WATCH, [ids.control, drafts.control, 10000]);
  const alone = await app.session.executeAsync(SWITCH, [[ids.short], 1, message, 30000]);
  assert.equal(alone.failure, undefined, alone.failure);
  const path = [];
  for (let i = 0; i < SWITCHES; i++) path.push(i % 2 === 0 ? ids.long : ids.short);
  const switched = await app.session.executeAsync(SWITCH, [path, 40, message, 30000]);
  assert.equal(switched.failure, undefined, switched.failure);
  console.log(`the short conversation shown ${alone.ms.toFixed(0)} ms after opening it alone, ` +
    `${switched.ms.toFixed(0)} ms after ${SWITCHES} quick switches away from ${LONG_MESSAGE_MB} MB`);
  assert.ok(alone.shown && switched.shown, 'the short conversation was never shown');
  assert.ok(switched.ms < SETTLED_LIMIT_MS, `the settled conversation came ${switched.ms} ms after the last switch`);
}));

test('a conversation opens beside a 30 MB upload as soon as alone', () => withEvidence(current, async () => {
  // Runs in the page: opens the conversation `id` by its button and answers
  // how long it took until its history showed `expected`, and whether the
  // upload under way, if any, had ended by then.
  const OPEN_HISTORY = `
    const [id, expected, limit, done] = arguments;
    (async () => {
      const shown = () => {
        const history = document.querySelector('[data-testid=chat-history]');
        const opened = document.querySelector('[data-session-id="' + id + '"][aria-current="true"]');
        return !!opened && !!history && history.textContent.includes(expected);
      };
      const clicked = performance.now();
      document.querySelector('[data-session-id="' + id + '"]').click();
      while (!shown() && performance.now() - clicked < limit) await new Promise((resolve) => setTimeout(resolve, 10));
      done({ ms: performance.now() - clicked, shown: shown(), uploadEnded: window.__uploadEnded === true });
    })().catch((error) => done({ failure: String(error && error.message || error) }));`;
  await app.session.executeAsync(OPEN_AND_WATCH, [ids.control, drafts.control, 10000]);
  const alone = await app.session.executeAsync(OPEN_HISTORY, [ids.history, HISTORY_MESSAGE, 30000]);
  assert.equal(alone.failure, undefined, alone.failure);
  assert.ok(alone.shown, 'the history was never shown alone');
  assert.ok(await exec(START_UPLOAD, [UPLOAD_MB, 'Uploading beside a history']));
  // Opened again and again while the upload runs: while its parts come,
  // its command holding the program's ordered line, and while it is
  // indexed, holding the shared connection.
  const beside = [];
  const started = Date.now();
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, 300));
    await app.session.executeAsync(OPEN_AND_WATCH, [ids.control, drafts.control, 10000]);
    const opened = await app.session.executeAsync(OPEN_HISTORY, [ids.history, HISTORY_MESSAGE, 30000]);
    assert.equal(opened.failure, undefined, opened.failure);
    assert.ok(opened.shown, `the history was never shown ${Date.now() - started} ms into the upload`);
    if (opened.uploadEnded) break;
    beside.push(opened.ms);
    assert.ok(Date.now() - started < UPLOAD_END_LIMIT_MS, 'the upload never ended');
  }
  const slowest = Math.max(...beside);
  console.log(`the history shown ${alone.ms.toFixed(0)} ms after opening alone; opened ${beside.length} times ` +
    `beside a ${UPLOAD_MB} MB upload, slowest ${slowest.toFixed(0)} ms`);
  assert.ok(beside.length >= 1, 'the upload ended before the history came, so nothing was measured beside it');
  assert.ok(slowest < HISTORY_SHOWN_LIMIT_MS, `the history came ${slowest} ms after opening beside the upload`);
  // The upload itself still comes whole.
  assert.equal(await exec('return window.__upload;'), 'stored');
}));

test('a long message sent just before SIGTERM is stored, or stays the draft', () => withEvidence(current, async () => {
  const long = 'Sent just before the end. '.repeat(40000).slice(0, 1000000);
  await app.session.executeAsync(OPEN_AND_WATCH, [ids.sent, '', 10000]);
  // Pasted: the box lays a million characters out for a while before Send can be pressed.
  await exec(`const input = document.querySelector('[data-testid=chat-input]');
    input.value = arguments[0];
    input.dispatchEvent(new Event('input', { bubbles: true }));`, [long]);
  await waitFor('Send ready for the pasted text', () => exec(
    "const send = document.querySelector('[data-testid=chat-send]'); return send && !send.disabled ? true : null;"),
  { timeoutMs: UI_TIMEOUT_MS });
  await exec(`document.querySelector('[data-testid=chat-input]').dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);
  await new Promise((resolve) => setTimeout(resolve, 300));
  await endBy('SIGTERM');
  const database = findDatabase(join(home, 'data'));
  const stored = Number(sql(database, `SELECT COUNT(*) FROM messages WHERE session_id = '${ids.sent}' AND role = 'user' AND length(content) = ${long.trim().length}`));
  const draft = sql(database, `SELECT length(value) FROM app_settings WHERE key = 'composer_draft.${ids.sent}'`);
  console.log(`a ${long.length}-character message sent 300 ms before SIGTERM: ${stored ? 'stored' : 'not stored'}, draft ${draft || 'none'}`);
  assert.ok(stored === 1 || Number(draft) === KEPT_CHARS, 'the message was neither stored nor kept as the draft');
  assert.ok(!(stored === 1 && draft), 'the stored message came back as the draft');
}));
