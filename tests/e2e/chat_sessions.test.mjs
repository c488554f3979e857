// End to end: on the Chat page a user starts a conversation, renames it and
// deletes it, through the real window and the real program.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';

const binary = process.env.VELTRIN_BINARY;
const artifacts = process.env.VELTRIN_E2E_ARTIFACTS || join(tmpdir(), 'veltrin-e2e-artifacts');
const BOOT_TIMEOUT_MS = 20000;
const UI_TIMEOUT_MS = 10000;

let home;
let driver;
let session;

function find(selector) {
  return session.find(selector, { timeoutMs: UI_TIMEOUT_MS });
}

function click(selector) {
  return session.clickWhenReady(selector, { timeoutMs: UI_TIMEOUT_MS });
}

function type(selector, text) {
  return session.typeWhenReady(selector, text, { timeoutMs: UI_TIMEOUT_MS });
}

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
  assert.ok(binary, 'VELTRIN_BINARY names the application under test');
  mkdirSync(artifacts, { recursive: true });
  home = mkdtempSync(join(tmpdir(), 'veltrin-e2e-chat-'));
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    LANG: 'C.UTF-8',
    LC_ALL: '',
    LC_MESSAGES: '',
    NO_AT_BRIDGE: '1',
  };
  driver = await Driver.start({ env, logFile: join(artifacts, 'chat-sessions-driver-and-app.log') });
  session = await driver.newSession(binary);
  await waitFor('the chat page to show its conversations', async () => {
    const ready = await session.execute(`return document.readyState === 'complete' &&
      !!document.querySelector('[data-testid=chat-new-session]') &&
      !!document.querySelector('[data-testid=chat-session-list]');`);
    return ready || null;
  }, { timeoutMs: BOOT_TIMEOUT_MS });
});

after(async () => {
  if (session) await session.delete();
  if (driver) await driver.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

/** Leaves a screenshot and the page's text beside the driver log when a step fails. */
async function keepEvidence() {
  try {
    writeFileSync(join(artifacts, 'chat-sessions-failure.png'), Buffer.from(await session.screenshot(), 'base64'));
    writeFileSync(join(artifacts, 'chat-sessions-failure.txt'), await session.execute('return document.body.innerText;'));
  } catch {
    // the window may be gone; the driver log remains
  }
}

test('a conversation is created, renamed and deleted on the Chat page', async () => {
  try {
    await createRenameDelete();
  } catch (error) {
    await keepEvidence();
    throw error;
  }
});

async function createRenameDelete() {
  const first = `Trip plans ${Date.now()}`;
  const renamed = `${first} (final)`;

  await click('[data-testid=chat-new-session]');
  await waitFor('an agent to choose', () =>
    session.execute(`const s = document.querySelector('[data-testid=chat-agent-select]'); return !!s && s.options.length > 0;`),
  { timeoutMs: UI_TIMEOUT_MS });
  await type('dialog[open] [data-testid=chat-new-title]', `  ${first}  `);
  await click('dialog[open] [data-testid=chat-create-confirm]');
  await waitFor('the new conversation to open at the top of the list', async () => {
    const titles = await listedTitles();
    return titles[0] === first && (await openTitle()) === first;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(await session.execute(`return document.querySelector('[data-testid=chat-input]').disabled;`), false,
    'the composer of the new conversation takes a message');

  await click('[data-testid=chat-rename]');
  await type('dialog[open] [data-testid=chat-rename-input]', renamed);
  await click('dialog[open] [data-testid=chat-rename-confirm]');
  await waitFor('the new title in the list and the head', async () => {
    const titles = await listedTitles();
    return titles.includes(renamed) && !titles.includes(first) && (await openTitle()) === renamed;
  }, { timeoutMs: UI_TIMEOUT_MS });

  await click('[data-testid=chat-delete]');
  await click('dialog[open] .btn-danger');
  await waitFor('the conversation to leave the list', async () => !(await listedTitles()).includes(renamed), {
    timeoutMs: UI_TIMEOUT_MS,
  });
  const stored = await session.executeAsync(`const done = arguments[0];
    window.veltrin.invoke('list_sessions', {}).then((list) => done(list.map((s) => s.title)), (e) => done(String(e)));`);
  assert.ok(Array.isArray(stored), `list_sessions failed: ${stored}`);
  assert.ok(!stored.includes(renamed) && !stored.includes(first), 'the program no longer holds the conversation');
  assert.notEqual(await openTitle(), renamed);
}
