// End to end: on the Agents page a user creates an agent and has its system
// prompt written by a model provider, through the real window and program.
// The provider is a small OpenAI-compatible server of this test on 127.0.0.1.
// In both languages: unsaved edits survive a way out through the rail or the
// window's close button when the user stays, a created agent stays the one
// open, and a default agent has one name on the Agents and the Chat page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, artifacts, elementHelpers, invoke as invokeIn, listenOnLoopback, saveScreenshot, setLook, startApp, stopApp, waitForPage,
  withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 15000;
const WRITTEN_PROMPT = 'You are Nightly Reporter. Summarise the build results in three lines.';

let app;
let session;
let provider;
const received = [];
const { click, find, type, textOf, valueOf } = elementHelpers(() => app, UI_TIMEOUT_MS);
const exec = (script, args = []) => session.execute(script, args);

/** A chat-completions endpoint that answers every request with a fenced prompt. */
function startProvider() {
  return listenOnLoopback((request, body, response) => {
    received.push({ method: request.method, url: request.url, headers: request.headers, body });
    const answer = { choices: [{ index: 0, message: { role: 'assistant', content: '```\n' + WRITTEN_PROMPT + '\n```' } }] };
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify(answer));
  });
}

function invoke(name, args) {
  return invokeIn(app, name, args);
}

before(async () => {
  provider = await startProvider();
  app = await startApp('agents');
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  await stopApp(app);
  if (provider) provider.close();
});

test('a new agent gets its system prompt written by the provider and is saved', () =>
  withEvidence(app, createWithWrittenPrompt));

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
    const names = await session.execute(`return [...document.querySelectorAll('[data-testid=agents-list] .split-item-title')].map((n) => n.textContent);`);
    return names.includes('Nightly Reporter') || null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

/** Opens a page through the rail, as a user does, until it has drawn. */
async function openThroughRail(page, ready) {
  await waitFor(`the ${page} page`, async () => {
    if (await exec(`return !!document.querySelector(arguments[0]);`, [ready])) return true;
    if (!(await exec(`return !!document.querySelector('dialog[open]');`))) await click(`a[href="#/${page}"]`);
    return null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

/** The agent shown in the editor: its id in the list (the item marked current) and the name field. */
function openAgent() {
  return exec(`return {
    current: document.querySelector('[data-testid=agents-list] [aria-current=true]')?.dataset.agentId ?? null,
    name: document.querySelector('[data-testid=agents-name]')?.value ?? null,
    description: document.querySelector('[data-testid=agents-description]')?.value ?? null,
  };`);
}

test('unsaved agent edits survive leaving through the rail or the close button, in both languages', () =>
  withEvidence(app, async () => {
    for (const language of ['en', 'zh']) {
      await setLook(app, { language, theme: 'light' });
      await openThroughRail('agents', '[data-testid=agents-list] [data-agent-id]');
      const before = await waitFor('an agent open', async () => ((await openAgent()).current ? openAgent() : null), { timeoutMs: UI_TIMEOUT_MS });
      const edited = `Left unsaved in ${language}`;
      await type('[data-testid=agents-description]', edited);

      // The rail: the question comes, the address and the page stay.
      await click('a[href="#/chat"]');
      await find('dialog[open][data-testid=leave-confirm]');
      assert.equal(await exec('return location.hash;'), '#/agents');
      await saveScreenshot(app, `agents-leave-question-${language}`);
      await click('[data-testid=leave-confirm] [data-testid=confirm-cancel]');
      assert.deepEqual(await openAgent(), { ...before, description: edited }, 'staying keeps the edit in the same agent');

      // The window's close button asks the page first; the page keeps the window and asks.
      assert.equal(await exec('return window.__veltrinCloseRequested();'), true);
      await find('dialog[open][data-testid=leave-confirm]');
      const question = await textOf('dialog[open][data-testid=leave-confirm]');
      assert.match(question, language === 'en' ? /close the window/ : /关闭窗口/);
      await click('[data-testid=leave-confirm] [data-testid=confirm-cancel]');
      assert.equal((await openAgent()).description, edited);

      // Saved, nothing is asked any more: the rail leaves at once and the close button closes.
      await click('[data-testid=agents-save]');
      await waitFor('the edit stored', async () => {
        const listed = await invoke('list_agents', {});
        return listed.value.find((agent) => agent.id === before.current)?.description === edited || null;
      }, { timeoutMs: UI_TIMEOUT_MS });
      // The list shows the stored text once the editor holds the saved agent again.
      await waitFor('the saved agent listed', async () => (await exec(`return document.querySelector('[data-agent-id="${before.current}"] .split-item-sub')?.textContent;`)) === edited || null, {
        timeoutMs: UI_TIMEOUT_MS,
      });
      const closes = await session.executeAsync(`const done = arguments[0];
        requestAnimationFrame(() => setTimeout(() => done(window.__veltrinCloseRequested()), 50));`);
      assert.equal(closes, false, 'nothing unsaved: the window may close');
      await click('a[href="#/chat"]');
      await waitForPage(app, 'the chat page', `location.hash === '#/chat' && !document.querySelector('dialog[open]')`);
    }
  }));

test('a created agent stays open and takes the next edit, in both languages', () =>
  withEvidence(app, async () => {
    for (const language of ['en', 'zh']) {
      await setLook(app, { language, theme: 'light' });
      await openThroughRail('agents', '[data-testid=agents-list] [data-agent-id]');
      await click('[data-testid=agents-new]');
      const name = `Created in ${language}`;
      await type('[data-testid=agents-name]', name);
      await click('[data-testid=agents-save]');
      const created = await waitFor('the agent stored', async () => {
        const listed = await invoke('list_agents', {});
        return listed.value.find((agent) => agent.name === name) ?? null;
      }, { timeoutMs: UI_TIMEOUT_MS });
      // The list holds it, marked as the open one, and the editor shows it, not the first default agent.
      const shown = await waitFor('the new agent open', async () => {
        const open = await openAgent();
        return open.current === created.id && open.name === name ? open : null;
      }, { timeoutMs: UI_TIMEOUT_MS });
      assert.equal(shown.name, name);
      // A moment later it is still the one open (no late switch to another agent).
      await new Promise((resolve) => setTimeout(resolve, 800));
      assert.equal((await openAgent()).current, created.id);

      const next = `The next edit in ${language}`;
      await type('[data-testid=agents-description]', next);
      await click('[data-testid=agents-save]');
      await waitFor('the next edit in the new agent', async () => {
        const listed = await invoke('list_agents', {});
        return listed.value.find((agent) => agent.id === created.id)?.description === next || null;
      }, { timeoutMs: UI_TIMEOUT_MS });
      const others = (await invoke('list_agents', {})).value.filter((agent) => agent.id !== created.id);
      assert.ok(!others.some((agent) => agent.description === next), 'no other agent took the edit');
      await saveScreenshot(app, `agents-created-${language}`);
    }
  }));

test('a default agent has the same name on the Agents page and in the chat, in both languages', () =>
  withEvidence(app, async () => {
    const expected = { en: 'Work Assistant', zh: '工作助手' };
    for (const language of ['en', 'zh']) {
      await setLook(app, { language, theme: 'light' });
      await openThroughRail('agents', '[data-testid=agents-list] [data-agent-id]');
      const listed = await exec(`return [...document.querySelectorAll('[data-testid=agents-list] .split-item-title')].map((n) => n.textContent);`);
      assert.ok(listed.includes(expected[language]), `the Agents page lists ${expected[language]}: ${listed}`);

      await openThroughRail('chat', '[data-testid=chat-session-list] [data-session-id]');
      // The welcome conversation belongs to the Work Assistant and is open after a start.
      const chat = await waitFor('the chat names', async () => {
        const names = await exec(`return {
          sidebar: [...document.querySelectorAll('[data-testid=chat-session-list] .chat-session-agent')].map((n) => n.textContent),
          titles: [...document.querySelectorAll('[data-testid=chat-session-list] .chat-session-title')].map((n) => n.textContent),
          header: document.querySelector('.chat-head .badge')?.textContent ?? null,
        };`);
        return names.sidebar.length > 0 && names.header ? names : null;
      }, { timeoutMs: UI_TIMEOUT_MS });
      const welcome = chat.titles.findIndex((title) => title === (language === 'en' ? 'Welcome to Veltrin' : '欢迎使用 Veltrin'));
      assert.ok(welcome >= 0, `the welcome conversation is titled in the interface language: ${chat.titles}`);
      assert.equal(chat.sidebar[welcome], expected[language], 'the sidebar names the agent as the Agents page does');
      assert.ok(!chat.sidebar.includes(expected[language === 'en' ? 'zh' : 'en']), `no stored name of the other language: ${chat.sidebar}`);

      await exec(`document.querySelectorAll('[data-testid=chat-session-list] [data-session-id]')[arguments[0]].click();`, [welcome]);
      const opened = await waitFor('the welcome conversation open', async () => {
        const open = await exec(`return {
          header: document.querySelector('.chat-head .badge')?.textContent ?? null,
          reply: document.querySelector('.chat-message-assistant .chat-bubble')?.innerText ?? null,
        };`);
        return open.reply ? open : null;
      }, { timeoutMs: UI_TIMEOUT_MS });
      assert.equal(opened.header, expected[language], 'the header names the agent as the Agents page does');
      // The stored welcome speaks of placeholder replies; the page shows its own words in the interface language.
      assert.ok(!/placeholder|占位/.test(opened.reply), opened.reply);
      assert.match(opened.reply, language === 'en' ? /^Welcome to Veltrin\./ : /^欢迎使用 Veltrin。/);
      await saveScreenshot(app, `agents-names-in-chat-${language}`);
    }
  }));
