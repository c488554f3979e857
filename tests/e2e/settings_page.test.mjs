// End to end: on the Settings page a user adds a model provider, tests its
// connection (a failure first, then a success), and sees what the provider
// accepts, through the real window and program. The provider is a small
// OpenAI-compatible server of this test on 127.0.0.1.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';

const binary = process.env.VELTRIN_BINARY;
const artifacts = process.env.VELTRIN_E2E_ARTIFACTS || join(tmpdir(), 'veltrin-e2e-artifacts');
const BOOT_TIMEOUT_MS = 20000;
const UI_TIMEOUT_MS = 20000;
const API_KEY = 'sk-e2e-settings-0123456789';

let home;
let driver;
let session;
let provider;
const received = [];

/**
 * Answers the model list and every chat request; requests under /bad are
 * refused with 401, as an endpoint does for a wrong key.
 */
function startProvider() {
  return new Promise((resolve) => {
    const server = createServer((request, response) => {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        received.push({ method: request.method, url: request.url, headers: request.headers, body });
        if (request.url.startsWith('/bad/')) {
          response.writeHead(401, { 'content-type': 'application/json' });
          response.end('{"error":{"message":"invalid key"}}');
          return;
        }
        response.writeHead(200, { 'content-type': 'application/json' });
        if (request.method === 'GET' && request.url === '/v1/models') {
          response.end(JSON.stringify({ data: [{ id: 'e2e-model', context_length: 65536 }] }));
          return;
        }
        response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
      });
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function invoke(name, args) {
  return session.executeAsync(`
    const [name, args, done] = arguments;
    window.veltrin.invoke(name, args).then(
      (value) => done({ ok: true, value }),
      (error) => done({ ok: false, error: typeof error === 'string' ? error : String(error && error.message || error) }));
  `, [name, args]);
}

function find(selector) {
  return session.find(selector, { timeoutMs: UI_TIMEOUT_MS });
}

function click(selector) {
  return session.clickWhenReady(selector, { timeoutMs: UI_TIMEOUT_MS });
}

function type(selector, text) {
  return session.typeWhenReady(selector, text, { timeoutMs: UI_TIMEOUT_MS });
}

function attributeOf(selector, name) {
  return session.execute('const node = document.querySelector(arguments[0]); return node ? node.getAttribute(arguments[1]) : null;', [selector, name]);
}

function textOf(selector) {
  return session.execute('const node = document.querySelector(arguments[0]); return node ? node.textContent : null;', [selector]);
}

/** The outcome element once it shows a finished test (ok or failed). */
function settledOutcome(selector) {
  return waitFor(`a finished test in ${selector}`, async () => {
    const state = await attributeOf(selector, 'data-state');
    return state === 'ok' || state === 'failed' ? state : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

before(async () => {
  assert.ok(binary, 'VELTRIN_BINARY names the application under test');
  mkdirSync(artifacts, { recursive: true });
  provider = await startProvider();
  home = mkdtempSync(join(tmpdir(), 'veltrin-e2e-settings-'));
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
  driver = await Driver.start({ env, logFile: join(artifacts, 'settings-driver-and-app.log') });
  session = await driver.newSession(binary);
  await waitFor('the page to boot', async () => {
    const ready = await session.execute(`return document.readyState === 'complete' &&
      typeof (window.veltrin && window.veltrin.invoke) === 'function' && !!document.querySelector('.page');`);
    return ready || null;
  }, { timeoutMs: BOOT_TIMEOUT_MS });
});

after(async () => {
  if (session) await session.delete();
  if (driver) await driver.stop();
  if (provider) provider.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

async function keepEvidence() {
  try {
    writeFileSync(join(artifacts, 'settings-page-failure.png'), Buffer.from(await session.screenshot(), 'base64'));
    writeFileSync(join(artifacts, 'settings-page-failure.txt'), await session.execute('return document.body.innerText;'));
  } catch {
    // the window may be gone; the driver log remains
  }
}

test('a provider added on the Settings page is tested against the endpoint and shows what it accepts', async () => {
  try {
    await addAndTestProvider();
  } catch (error) {
    await keepEvidence();
    throw error;
  }
});

async function addAndTestProvider() {
  const port = provider.address().port;
  await waitFor('the Settings page with its providers', async () => {
    await click('a[href="#/settings"]');
    return session.execute(`return !!document.querySelector('[data-testid=provider-list] [data-testid=provider-row]');`);
  }, { timeoutMs: UI_TIMEOUT_MS });

  await click('[data-testid=provider-add]');
  await type('[data-testid=provider-name]', 'E2E endpoint');
  await type('[data-testid=provider-base-url]', `http://127.0.0.1:${port}/bad/v1`);
  await type('[data-testid=provider-key]', API_KEY);
  await type('[data-testid=provider-model]', 'e2e-model');
  assert.equal(await attributeOf('[data-testid=provider-key]', 'type'), 'password', 'the key is hidden while typed');

  // A refused key: the failure state carries the program's text.
  await click('[data-testid=provider-test]');
  assert.equal(await settledOutcome('[data-testid=provider-test-outcome]'), 'failed');
  assert.match(await textOf('[data-testid=provider-test-outcome]'), /HTTP 401 Unauthorized: \{"error":\{"message":"invalid key"\}\}/);

  // The right endpoint: the success state.
  await type('[data-testid=provider-base-url]', `http://127.0.0.1:${port}/v1/`);
  await click('[data-testid=provider-test]');
  assert.equal(await settledOutcome('[data-testid=provider-test-outcome]'), 'ok');
  assert.match(await textOf('[data-testid=provider-test-outcome]'), /Connection successful/);

  await click('[data-testid=provider-save]');
  const added = await waitFor('the new provider in the list', async () => {
    const listed = await invoke('list_model_providers', {});
    return listed.ok ? listed.value.find((p) => p.name === 'E2E endpoint') ?? null : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.notEqual(added.apiKey, API_KEY, 'the program never answers the key in clear');
  const rowSelector = `[data-provider-id="${added.id}"]`;
  await find(rowSelector);
  const rowText = await textOf(rowSelector);
  assert.ok(!rowText.includes(API_KEY), 'the list shows the key masked');
  assert.match(rowText, /••••••••6789/);

  // Testing the stored provider probes it and the list shows the findings.
  await click(`${rowSelector} [data-testid=provider-row-test]`);
  assert.equal(await settledOutcome(`${rowSelector} [data-testid=provider-row-outcome]`), 'ok');
  const tools = await waitFor('the detected capabilities', () => attributeOf(`${rowSelector} [data-capability=tools]`, 'data-value'), {
    timeoutMs: UI_TIMEOUT_MS,
  });
  assert.equal(tools, 'supported');
  assert.match(await textOf(rowSelector), /Context 64K/);

  // Every request carried the key typed in the form, including the row's test
  // of the stored (masked) key.
  const chats = received.filter((r) => r.url === '/v1/chat/completions');
  assert.ok(chats.length >= 12, `two tests of six requests each, got ${chats.length}`);
  for (const request of received) assert.equal(request.headers.authorization, `Bearer ${API_KEY}`);

  writeFileSync(join(artifacts, 'settings-page.png'), Buffer.from(await session.screenshot(), 'base64'));
}
