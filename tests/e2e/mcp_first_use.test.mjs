// End to end: a new user adds a stdio MCP server on the Skills page the way
// they would type it (a program and the plain path of its script), tests it
// from the add dialog, and the chat calls its tool at once, without a
// separate refresh, in both languages. The server is this suite's small MCP
// server run by node; the model is a stand-in on 127.0.0.1 that calls the
// echo tool when it is offered and then repeats what the tool answered.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import {
  FRAME_READY, elementHelpers, invoke as invokeIn, listenOnLoopback, saveScreenshot, setLook, startApp, stopApp, waitForPage,
  withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 30000;
const SERVER_SCRIPT = fileURLToPath(new URL('../fakes/mcp_server.mjs', import.meta.url));

let app;
let session;
let model;
const requests = [];
const { click, type, textOf, valueOf, attributeOf } = elementHelpers(() => app, UI_TIMEOUT_MS);
const exec = (script, args = []) => session.execute(script, args);
const invoke = (name, args) => invokeIn(app, name, args);

/** Calls the offered echo tool once per user message, then answers with what the tool said. */
function startScriptedModel() {
  return listenOnLoopback((request, body, response) => {
    const parsed = JSON.parse(body || '{}');
    const messages = parsed.messages ?? [];
    const lastUser = messages.findLastIndex((message) => message.role === 'user');
    const toolResults = messages.slice(lastUser + 1).filter((message) => message.role === 'tool').map((message) => String(message.content ?? ''));
    const echo = (parsed.tools ?? []).map((tool) => tool.function?.name).find((name) => /^mcp_.*_echo$/.test(name ?? ''));
    requests.push({ stream: parsed.stream === true, offered: (parsed.tools ?? []).map((tool) => tool.function?.name), toolResults });
    const answer = `The tool said: ${toolResults.join(' ')}`;
    if (parsed.stream === true) {
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: answer } }] })}\n\n`);
      response.end('data: [DONE]\n\n');
      return;
    }
    const message = toolResults.length > 0 || !echo
      ? { role: 'assistant', content: answer }
      : { role: 'assistant', content: '', tool_calls: [{ id: `call-${requests.length}`, type: 'function', function: { name: echo, arguments: JSON.stringify({ text: 'hello from chat' }) } }] };
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ choices: [{ index: 0, message, finish_reason: message.tool_calls ? 'tool_calls' : 'stop' }] }));
  });
}

async function openPage(page, ready) {
  await waitFor(`the ${page} page`, async () => {
    if (await exec('return !!document.querySelector(arguments[0]);', [ready])) return true;
    await exec('if (location.hash !== arguments[0]) location.hash = arguments[0];', [`#/${page}`]);
    return null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

/**
 * Opens the server dialog with `opener`, clicking again while it has not
 * opened: on a loaded machine the skill list may still move the button
 * between the scroll and the click.
 */
async function openDialog(opener) {
  await waitFor('the server dialog', async () => {
    if (await exec(`return !!document.querySelector('dialog[open] [data-testid=mcp-editor]');`)) return true;
    await click(opener);
    return null;
  }, { timeoutMs: UI_TIMEOUT_MS, intervalMs: 500 });
}

/** The outcome under the server form once the test has finished. */
async function finishedOutcome(scope) {
  const state = await waitFor('the test to finish', async () => {
    const value = await attributeOf(`${scope} [data-testid=mcp-outcome]`, 'data-state');
    return value === 'ok' || value === 'failed' ? value : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  return { state, text: await textOf(`${scope} [data-testid=mcp-outcome]`) };
}

/** Sends a message in a new conversation and waits for the stored reply. */
async function askInNewConversation(text) {
  await openPage('chat', '[data-testid=chat-session-list]');
  const before = (await invoke('list_sessions', {})).value.length;
  await click('[data-testid=chat-new-session]');
  await waitFor('the new conversation', async () => ((await invoke('list_sessions', {})).value.length > before) || null, { timeoutMs: UI_TIMEOUT_MS });
  await waitForPage(app, 'an empty conversation open', `!!document.querySelector('[data-testid=chat-input]') && document.querySelectorAll('.chat-message').length === 0`);
  await type('[data-testid=chat-input]', text);
  await exec(`document.querySelector('[data-testid=chat-input]').dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);
  return waitFor('the reply', () => exec(`
    if (document.querySelector('[data-testid=chat-live]')) return null;
    const reply = document.querySelector('.chat-message-assistant .chat-bubble');
    return reply ? reply.innerText : null;`), { timeoutMs: UI_TIMEOUT_MS });
}

before(async () => {
  model = await startScriptedModel();
  app = await startApp('mcp-first-use');
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
  const provider = await invoke('create_model_provider', {
    input: { name: 'Stand-in', baseUrl: `http://127.0.0.1:${model.address().port}/v1`, apiKey: 'e2e-key', model: 'e2e-model', temperature: 0.2, isDefault: true },
  });
  assert.ok(provider.ok, provider.error);
});

after(async () => {
  await stopApp(app);
  model?.close();
});

test('a server added with a plain script path and tested from its dialog is called in chat, in both languages', () =>
  withEvidence(app, async () => {
    // English: the add dialog takes the path as typed and tests the server.
    await setLook(app, { language: 'en', theme: 'light' });
    await openPage('skills', '[data-testid=mcp-builtin-list]');
    await openDialog('[data-testid=mcp-add]');
    await type('[data-testid=mcp-name]', 'Echo tools');
    await type('[data-testid=mcp-command]', process.execPath);
    await type('[data-testid=mcp-args]', SERVER_SCRIPT);
    assert.equal(await exec(`return document.querySelector('[data-testid=mcp-args]').closest('.field').classList.contains('field-error');`), false,
      'a plain path is no error');
    await click('[data-testid=mcp-save-test]');
    const tested = await finishedOutcome('dialog[open]');
    assert.equal(tested.state, 'ok', tested.text);
    assert.match(tested.text, /Connected: 4 tools, ready to use in chat\./);
    await saveScreenshot(app, 'mcp-first-use-tested-en');
    const [server] = (await invoke('list_mcp_servers', {})).value;
    assert.equal(server.argsJson, JSON.stringify([SERVER_SCRIPT]), 'the path was stored as one argument');
    assert.equal(server.enabled, true);
    // The dialog now edits the stored server: nothing is unsaved, so it closes without a question.
    await exec(`document.querySelector('dialog[open] .dialog-header button').click();`);
    await waitForPage(app, 'the dialog closed', `!document.querySelector('dialog[open]')`);
    assert.equal((await invoke('list_mcp_servers', {})).value.length, 1, 'testing did not add the server twice');

    const reply = await askInNewConversation('Use the MCP echo tool to repeat hello');
    assert.match(reply, /The tool said: .*hello from chat/);
    const called = requests.find((request) => request.toolResults.length > 0);
    assert.ok(called, 'the tool answered and the model heard it');
    assert.ok(requests.some((request) => request.offered.some((name) => /^mcp_.*_echo$/.test(name))), JSON.stringify(requests.map((r) => r.offered)));
    // The normal run view says nothing about decision rounds or how tools were picked.
    await exec(`document.querySelector('.chat-message-assistant [data-testid=chat-steps]').open = true;`);
    const steps = await textOf('.chat-message-assistant [data-testid=chat-steps]');
    assert.ok(!/decision round|callable skills|Local routing/.test(steps), steps);
    await saveScreenshot(app, 'mcp-first-use-chat-en');

    // Chinese: the stored path shows as typed, and testing again keeps the tools ready.
    await setLook(app, { language: 'zh', theme: 'light' });
    await openPage('skills', '[data-testid=mcp-server-row]');
    await openDialog('[data-testid=mcp-server-row] [data-testid=mcp-edit]');
    assert.equal(await valueOf('[data-testid=mcp-args]'), SERVER_SCRIPT);
    await click('[data-testid=mcp-save-test]');
    const again = await finishedOutcome('dialog[open]');
    assert.equal(again.state, 'ok', again.text);
    assert.match(again.text, /连接成功：4 个工具，已可在会话中使用。/);
    await saveScreenshot(app, 'mcp-first-use-tested-zh');
    await exec(`document.querySelector('dialog[open] .dialog-header button').click();`);
    await waitForPage(app, 'the dialog closed', `!document.querySelector('dialog[open]')`);

    const before = requests.filter((request) => request.toolResults.length > 0).length;
    const zhReply = await askInNewConversation('用 mcp 的 echo 工具重复一遍 hello');
    assert.match(zhReply, /The tool said: .*hello from chat/);
    assert.equal(requests.filter((request) => request.toolResults.length > 0).length, before + 1);
    await exec(`document.querySelector('.chat-message-assistant [data-testid=chat-steps]').open = true;`);
    const zhSteps = await textOf('.chat-message-assistant [data-testid=chat-steps]');
    assert.ok(!/轮工具决策|可调用技能/.test(zhSteps), zhSteps);
    await saveScreenshot(app, 'mcp-first-use-chat-zh');
  }));

test('a server whose start fails in "Save and test" is marked in the list as soon as the dialog closes, in both languages', () =>
  withEvidence(app, async () => {
    for (const [language, mark] of [['en', 'Last start failed'], ['zh', '上次启动失败']]) {
      await setLook(app, { language, theme: language === 'en' ? 'dark' : 'light' });
      await openPage('skills', '[data-testid=mcp-builtin-list]');
      await openDialog('[data-testid=mcp-add]');
      const name = `Broken ${language}`;
      await type('[data-testid=mcp-name]', name);
      await type('[data-testid=mcp-command]', process.execPath);
      await type('[data-testid=mcp-args]', '/nonexistent/mcp-server.mjs');
      await click('[data-testid=mcp-save-test]');
      const tested = await finishedOutcome('dialog[open]');
      assert.equal(tested.state, 'failed', tested.text);
      await exec(`document.querySelector('dialog[open] .dialog-header button').click();`);
      await waitForPage(app, 'the dialog closed', `!document.querySelector('dialog[open]')`);
      // No reload: the list behind the dialog was read again after the test.
      const shown = await waitFor(`the mark on ${name}`, () => exec(`
        const row = [...document.querySelectorAll('[data-testid=mcp-server-row]')]
          .find((item) => item.querySelector('.list-title')?.textContent.startsWith(arguments[0]));
        return row?.querySelector('[data-testid=mcp-start-failed]')?.textContent ?? null;`, [name]), { timeoutMs: UI_TIMEOUT_MS });
      assert.equal(shown, mark);
      await exec(`[...document.querySelectorAll('[data-testid=mcp-server-row]')]
        .find((item) => item.querySelector('.list-title')?.textContent.startsWith(arguments[0]))?.scrollIntoView({ block: 'center' });`, [name]);
      await saveScreenshot(app, `mcp-first-use-start-failed-${language}`);
    }
  }));
