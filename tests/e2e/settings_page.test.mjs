// End to end: on the Settings page a user adds a model provider, tests its
// connection (a failure first, then a success), finds that test on the
// provider's row after saving, sees what the provider accepts, and makes it
// the default without losing those findings, through the real window and
// program. The provider is a small OpenAI-compatible server of this test on
// 127.0.0.1. The voice field names no voice the user did not choose.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, artifacts, elementHelpers, invoke as invokeIn, listenOnLoopback, saveScreenshot, setLook, startApp, stopApp, waitForPage,
  withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 20000;
const API_KEY = 'sk-e2e-settings-0123456789';

let app;
let session;
let provider;
const received = [];
const { find, click, type, textOf, attributeOf } = elementHelpers(() => app, UI_TIMEOUT_MS);

/**
 * Answers the model list and every chat request; requests under /bad are
 * refused with 401, as an endpoint does for a wrong key.
 */
function startProvider() {
  return listenOnLoopback((request, body, response) => {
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
}

function invoke(name, args) {
  return invokeIn(app, name, args);
}

/** The outcome element once it shows a finished test (ok or failed). */
function settledOutcome(selector) {
  return waitFor(`a finished test in ${selector}`, async () => {
    const state = await attributeOf(selector, 'data-state');
    return state === 'ok' || state === 'failed' ? state : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

before(async () => {
  provider = await startProvider();
  app = await startApp('settings');
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  await stopApp(app);
  if (provider) provider.close();
});

test('a provider added on the Settings page is tested against the endpoint and shows what it accepts', () =>
  withEvidence(app, addAndTestProvider));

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
  // The test in the form was of exactly what was saved: the row says so rather than "not tested".
  assert.match(await textOf(`${rowSelector} [data-testid=provider-test-state]`), /^Connection works \(tested /);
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

  // The seeded provider has no key, so the one added with a key became the
  // default as it was saved; being the default keeps what the probe found:
  // the cloud transcription reads it, and nothing probes again on its own.
  const requestsBefore = received.length;
  const marked = await waitFor('the provider marked default', async () => {
    const listed = await invoke('list_model_providers', {});
    const row = listed.ok ? listed.value.find((p) => p.id === added.id) : null;
    return row && row.isDefault ? row : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(marked.capabilities.source, 'detected');
  assert.equal(marked.capabilities.tools, 'supported');
  assert.equal(marked.capabilities.contextWindow, 65536);
  assert.equal(received.length, requestsBefore, 'the findings were kept, not probed again');
  await waitFor('the row shown as the default with its findings', async () => {
    const active = await session.execute(`return !!document.querySelector('${rowSelector} .settings-provider-active');`);
    return active ? attributeOf(`${rowSelector} [data-capability=tools]`, 'data-value') : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.match(await textOf(rowSelector), /Context 64K/);

  writeFileSync(join(artifacts, 'settings-page.png'), Buffer.from(await session.screenshot(), 'base64'));
}

const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

/** The voice settings' voice field: its value and the words it shows when empty. */
function voiceField() {
  return session.execute(`const input = document.querySelector('[data-testid=voice-name]');
    return input ? { value: input.value, placeholder: input.placeholder } : null;`);
}

test('the voice field shows no voice the user did not choose, in both languages', () =>
  withEvidence(app, async () => {
    const stored = await invoke('get_voice_settings', {});
    assert.equal(stored.value.ttsVoice, 'zh-CN-XiaoxiaoNeural', 'the program keeps its default voice');

    await setLook(app, { language: 'en', theme: 'light' });
    await waitForPage(app, 'the voice settings', `(location.hash === '#/settings' || (location.hash = '#/settings')) && !!document.querySelector('[data-testid=voice-name]')`);
    assert.deepEqual(await voiceField(), { value: '', placeholder: 'Automatic' });
    const chinese = await session.execute(`const found = [];
      const walker = document.createTreeWalker(document.querySelector('#main-content'), NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const parent = node.parentElement;
        if (!parent || parent.closest('option') || parent.getClientRects().length === 0) continue;
        if (/${CJK.source}/.test(node.nodeValue)) found.push(node.nodeValue.trim());
      }
      for (const input of document.querySelectorAll('#main-content input')) if (/${CJK.source}|zh-CN/.test(input.value)) found.push(input.value);
      return found;`);
    assert.deepEqual(chinese, [], 'the English Settings page shows no Chinese');
    await session.execute(`document.querySelector('[data-testid=voice-settings]').scrollIntoView();`);
    await saveScreenshot(app, 'settings-voice-en');

    // A voice the user writes is theirs, even the program's default, and stays after a reload.
    const saveVoice = async (typed, stored) => {
      await session.execute(`document.querySelectorAll('.toast-close').forEach((b) => b.click());`);
      await type('[data-testid=voice-name]', typed);
      await click('[data-testid=voice-save]');
      await waitFor('the save to finish', async () => (await session.execute(`return [...document.querySelectorAll('.toast')].some((n) => n.textContent.includes('Voice settings saved'));`)) || null, {
        timeoutMs: UI_TIMEOUT_MS,
      });
      assert.equal((await invoke('get_voice_settings', {})).value.ttsVoice, stored);
      await session.execute('window.__before = true; location.reload();');
      await waitForPage(app, 'the settings again', `!window.__before && !!document.querySelector('[data-testid=voice-name]')`);
      return (await voiceField()).value;
    };
    assert.equal(await saveVoice('zh-CN-XiaoxiaoNeural', 'zh-CN-XiaoxiaoNeural'), 'zh-CN-XiaoxiaoNeural');
    // Emptied again, replies follow their own language once more.
    assert.equal(await saveVoice(' ', 'zh-CN-XiaoxiaoNeural'), '');

    await setLook(app, { language: 'zh', theme: 'light' });
    await waitForPage(app, 'the voice settings', `!!document.querySelector('[data-testid=voice-name]')`);
    assert.deepEqual(await voiceField(), { value: '', placeholder: '自动' });
    // No row title breaks inside a word at the smallest window.
    await session.call('POST', '/window/rect', { width: 1040, height: 720 });
    await waitFor('the small window', async () => ((await session.execute('return window.innerWidth;')) <= 1064) || null, { timeoutMs: UI_TIMEOUT_MS });
    const broken = await session.execute(`return [...document.querySelectorAll('.settings-row-title')]
      .filter((title) => title.getClientRects().length > 1).map((title) => title.textContent);`);
    assert.deepEqual(broken, [], 'row titles stay on one line');
    await session.execute(`document.querySelector('[data-testid=voice-settings]').scrollIntoView();`);
    await saveScreenshot(app, 'settings-voice-zh-small');
    await session.call('POST', '/window/rect', { width: 1600, height: 1000 });
  }));
