// End to end: on the Chat page a user starts a conversation at once with
// "+", names it in its head, deletes it, and starts one with a chosen agent
// and title, through the real window and the real program.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { elementHelpers, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 10000;

let app;
let session;
const { click, type } = elementHelpers(() => app, UI_TIMEOUT_MS);

/** Titles of the listed conversations, in the order shown. */
function listedTitles() {
  return session.execute(`return [...document.querySelectorAll('[data-testid=chat-session-list] .chat-session-title')]
    .map((node) => node.textContent);`);
}

function openTitle() {
  return session.execute(`const node = document.querySelector('[data-testid=chat-open-title]');
    return node ? node.textContent : null;`);
}

before(async () => {
  app = await startApp('chat-sessions');
  session = app.session;
  await waitForPage(app, 'the chat page to show its conversations', `document.readyState === 'complete' &&
    !!document.querySelector('[data-testid=chat-new-session]') && !!document.querySelector('[data-testid=chat-session-list]')`);
});

after(() => stopApp(app));

test('a conversation is created, renamed and deleted on the Chat page', () => withEvidence(app, createRenameDelete));

async function createRenameDelete() {
  const renamed = `Trip plans ${Date.now()}`;
  const before = await listedTitles();
  const agentOfOpen = await session.execute(`return document.querySelector('.chat-head .badge')?.textContent ?? null;`);

  // "+" asks nothing: a new conversation with the agent in use opens at the top, named by the program.
  await click('[data-testid=chat-new-session]');
  const fresh = await waitFor('the new conversation to open at the top of the list', async () => {
    const titles = await listedTitles();
    const open = await openTitle();
    return titles.length === before.length + 1 && titles[0] === open && !before.includes(open) ? open : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(await session.execute(`return document.querySelector('dialog[open]');`), null, 'no dialog asks first');
  if (agentOfOpen) assert.equal(await session.execute(`return document.querySelector('.chat-head .badge')?.textContent;`), agentOfOpen);
  assert.equal(await session.execute(`return document.querySelector('[data-testid=chat-input]').disabled;`), false,
    'the composer of the new conversation takes a message');

  await click('[data-testid=chat-rename]');
  await type('dialog[open] [data-testid=chat-rename-input]', renamed);
  await click('dialog[open] [data-testid=chat-rename-confirm]');
  await waitFor('the new title in the list and the head', async () => {
    const titles = await listedTitles();
    return titles.includes(renamed) && !titles.includes(fresh) && (await openTitle()) === renamed;
  }, { timeoutMs: UI_TIMEOUT_MS });

  await click('[data-testid=chat-delete]');
  await click('dialog[open] .btn-danger');
  await waitFor('the conversation to leave the list', async () => !(await listedTitles()).includes(renamed), {
    timeoutMs: UI_TIMEOUT_MS,
  });
  const stored = await session.executeAsync(`const done = arguments[0];
    window.veltrin.invoke('list_sessions', {}).then((list) => done(list.map((s) => s.title)), (e) => done(String(e)));`);
  assert.ok(Array.isArray(stored), `list_sessions failed: ${stored}`);
  assert.ok(!stored.includes(renamed), 'the program no longer holds the conversation');
  assert.notEqual(await openTitle(), renamed);

  // The other way in: agent, title and folder chosen first.
  const titled = `Chosen first ${Date.now()}`;
  await click('[data-testid=chat-new-session-with]');
  await waitFor('an agent to choose', () =>
    session.execute(`const s = document.querySelector('[data-testid=chat-agent-select]'); return !!s && s.options.length > 0;`),
  { timeoutMs: UI_TIMEOUT_MS });
  await type('dialog[open] [data-testid=chat-new-title]', `  ${titled}  `);
  await click('dialog[open] [data-testid=chat-create-confirm]');
  await waitFor('the titled conversation to open at the top of the list', async () => {
    const titles = await listedTitles();
    return titles[0] === titled && (await openTitle()) === titled;
  }, { timeoutMs: UI_TIMEOUT_MS });
}
