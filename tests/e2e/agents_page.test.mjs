// End to end: on the Agents page a user creates an agent and has its system
// prompt written by a model provider, through the real window and program.
// The provider is a small OpenAI-compatible server of this test on 127.0.0.1.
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
const UI_TIMEOUT_MS = 15000;
const WRITTEN_PROMPT = 'You are Nightly Reporter. Summarise the build results in three lines.';

let home;
let driver;
let session;
let provider;
const received = [];

/** A chat-completions endpoint that answers every request with a fenced prompt. */
function startProvider() {
  return new Promise((resolve) => {
    const server = createServer((request, response) => {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        received.push({ method: request.method, url: request.url, headers: request.headers, body });
        const answer = { choices: [{ index: 0, message: { role: 'assistant', content: '```\n' + WRITTEN_PROMPT + '\n```' } }] };
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end(JSON.stringify(answer));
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

function valueOf(selector) {
  return session.execute('const node = document.querySelector(arguments[0]); return node ? node.value : null;', [selector]);
}

function textOf(selector) {
  return session.execute('const node = document.querySelector(arguments[0]); return node ? node.textContent : null;', [selector]);
}

before(async () => {
  assert.ok(binary, 'VELTRIN_BINARY names the application under test');
  mkdirSync(artifacts, { recursive: true });
  provider = await startProvider();
  home = mkdtempSync(join(tmpdir(), 'veltrin-e2e-agents-'));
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
  driver = await Driver.start({ env, logFile: join(artifacts, 'agents-driver-and-app.log') });
  session = await driver.newSession(binary);
  // The frame has drawn its first page once the rail is there.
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

/** Leaves a screenshot and the page's text beside the driver log when a step fails. */
async function keepEvidence() {
  try {
    writeFileSync(join(artifacts, 'agents-page-failure.png'), Buffer.from(await session.screenshot(), 'base64'));
    writeFileSync(join(artifacts, 'agents-page-failure.txt'), await session.execute('return document.body.innerText;'));
  } catch {
    // the window may be gone; the driver log remains
  }
}

test('a new agent gets its system prompt written by the provider and is saved', async () => {
  try {
    await createWithWrittenPrompt();
  } catch (error) {
    await keepEvidence();
    throw error;
  }
});

async function createWithWrittenPrompt() {
  // Through the rail, as a user goes there; the click is repeated until the
  // frame has taken it (it may still be starting its router).
  await waitFor('the Agents page with its list', async () => {
    await click('a[href="#/agents"]');
    return session.execute(`return !!document.querySelector('[data-testid=agents-list] [data-agent-id]');`);
  }, { timeoutMs: UI_TIMEOUT_MS });
  await click('[data-testid=agents-new]');
  await type('[data-testid=agents-name]', 'Nightly Reporter');
  await type('[data-testid=agents-description]', 'Reports on the nightly build');

  // The seeded provider has no key yet: the page says so and offers the settings.
  await click('[data-testid=agents-prompt-generate]');
  const refusal = await waitFor('the not-configured error', () => textOf('[data-testid=agents-prompt-error]'), { timeoutMs: UI_TIMEOUT_MS });
  assert.match(refusal, /Please configure the model provider API key first\./);
  assert.equal(received.length, 0, 'nothing is sent without a key');

  const base = `http://127.0.0.1:${provider.address().port}/v1`;
  const created = await invoke('create_model_provider', {
    input: { name: 'E2E provider', baseUrl: base, apiKey: 'e2e-key', model: 'e2e-model', temperature: 0.2, isDefault: true },
  });
  assert.ok(created.ok, created.error);

  await type('[data-testid=agents-prompt-instruction]', 'Keep it short');
  await click('[data-testid=agents-prompt-generate]');
  const written = await waitFor('the written prompt in the field', async () => {
    const value = await valueOf('[data-testid=agents-prompt]');
    return value === WRITTEN_PROMPT ? value : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(written, WRITTEN_PROMPT);
  assert.equal(await textOf('[data-testid=agents-prompt-error]'), null, 'the earlier error is gone');

  assert.equal(received.length, 1);
  assert.equal(received[0].url, '/v1/chat/completions');
  assert.equal(received[0].headers.authorization, 'Bearer e2e-key');
  const sent = JSON.parse(received[0].body);
  assert.equal(sent.model, 'e2e-model');
  assert.match(sent.messages[1].content, /Agent name: Nightly Reporter\nAgent description: Reports on the nightly build\n/);
  assert.match(sent.messages[1].content, /User requirements: Keep it short/);

  writeFileSync(join(artifacts, 'agents-page.png'), Buffer.from(await session.screenshot(), 'base64'));

  await click('[data-testid=agents-save]');
  const saved = await waitFor('the agent to be stored', async () => {
    const listed = await invoke('list_agents', {});
    return listed.ok ? listed.value.find((agent) => agent.name === 'Nightly Reporter') ?? null : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(saved.systemPrompt, WRITTEN_PROMPT);
  assert.equal(saved.description, 'Reports on the nightly build');
  await waitFor('the new agent in the page list', async () => {
    const names = await session.execute(`return [...document.querySelectorAll('[data-testid=agents-list] .agents-item-name')].map((n) => n.textContent);`);
    return names.includes('Nightly Reporter') || null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}
