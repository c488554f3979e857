// End to end: WebKitWebDriver starts the real veltrin binary (under Xvfb,
// with a fresh XDG data home and a recording xdg-open on PATH) and the suite
// drives its one window through the page bridge, as the interface does.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BOOT_TIMEOUT_MS, artifacts, invoke as invokeIn, startApp, stopApp } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const OPENER_TIMEOUT_MS = 10000;

let app;
let session;
let openedLog;

function makeRecordingOpener(bin, log) {
  const script = join(bin, 'xdg-open');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\t%s\\n' "$#" "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
}

function opened() {
  if (!existsSync(openedLog)) return [];
  return readFileSync(openedLog, 'utf8').split('\n').filter(Boolean).map((line) => {
    const [count, url] = line.split('\t');
    return { count: Number(count), url };
  });
}

/// Creates a session for the first seeded agent.
async function newChatSession(title) {
  const agents = await invoke('list_agents', {});
  assert.ok(agents.ok, `list_agents failed: ${agents.error}`);
  assert.ok(agents.value.length > 0, 'a fresh data directory is seeded with agents');
  const created = await invoke('create_session', { agentId: agents.value[0].id, title });
  assert.ok(created.ok, `create_session failed: ${created.error}`);
  return created.value;
}

function invoke(name, args) {
  return invokeIn(app, name, args);
}

before(async () => {
  app = await startApp('app', {
    env: (home) => {
      const bin = join(home, 'bin');
      mkdirSync(bin);
      openedLog = join(home, 'opened.log');
      makeRecordingOpener(bin, openedLog);
      return { PATH: `${bin}:${process.env.PATH}` };
    },
  });
  session = app.session;
});

after(() => stopApp(app));

describe('the veltrin window', () => {
  test('appears with its page rendered and the bridge in place', async () => {
    const state = await waitFor('the page to boot and show its window', async () => {
      const s = await session.execute(`return {
        ready: document.readyState,
        visibility: document.visibilityState,
        bridge: typeof (window.veltrin && window.veltrin.invoke),
        text: document.body ? document.body.innerText.length : 0,
      };`);
      return s.ready === 'complete' && s.visibility === 'visible' ? s : null;
    }, { timeoutMs: BOOT_TIMEOUT_MS });
    assert.equal(state.bridge, 'function');
    assert.ok(state.text > 0, 'the page drew something');
    assert.match(await session.url(), /^app:\/\/veltrin\//);
    const rect = await session.windowRect();
    assert.ok(rect.width >= 1040 && rect.height >= 720, `window ${rect.width}x${rect.height} is below its minimum`);
  });

  test('saves a screenshot of the window as the page drew it', async () => {
    const png = Buffer.from(await session.screenshot(), 'base64');
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.ok(png.length > 1000, 'the screenshot holds a picture');
    writeFileSync(join(artifacts, 'window.png'), png);
  });

  test('answers commands through the bridge and rejects unknown ones by name', async () => {
    const created = await newChatSession('e2e');
    assert.match(created.id, /^session_/);
    const listed = await invoke('list_sessions', {});
    assert.ok(listed.ok, listed.error);
    assert.ok(listed.value.some((s) => s.id === created.id && s.title === 'e2e'), 'the new session is listed');

    const unknown = await invoke('no_such_command', {});
    assert.deepEqual(unknown, { ok: false, error: 'command no_such_command not found' });
    const badArgs = await invoke('rename_session', { sessionId: 42, title: 'x' });
    assert.equal(badArgs.ok, false);
    assert.match(badArgs.error, /sessionId/);
  });

  test('delivers program events to page listeners', async (t) => {
    // "send_message" emits its "preparing" step as a chat_delta before any model is asked.
    const probe = await invoke('send_message', { sessionId: '', content: '', requestId: '' });
    if (!probe.ok && /is not available yet/.test(probe.error)) {
      t.skip('the conversation engine is not built yet');
      return;
    }
    const created = await newChatSession('events');
    const requestId = `e2e-${Date.now()}`;
    const events = await session.executeAsync(`
      const [sessionId, requestId, done] = arguments;
      const seen = [];
      const unlisten = window.veltrin.listen('chat_delta', (event) => seen.push(event));
      window.veltrin.invoke('send_message', { sessionId, content: 'hello', requestId }).then(
        () => { unlisten(); done({ ok: true, seen }); },
        (error) => { unlisten(); done({ ok: false, error: String(error && error.message || error), seen }); });
    `, [created.id, requestId]);
    const mine = events.seen.map((e) => JSON.stringify(e)).filter((text) => text.includes(requestId));
    assert.ok(mine.length > 0, `no chat_delta for ${requestId}: ${JSON.stringify(events)}`);
  });

  test('hands new-window links to the desktop opener and keeps plain links inside', async () => {
    await session.execute(`
      for (const [id, href, target] of [
        ['e2e-blank', 'https://example.com/e2e-blank', '_blank'],
        ['e2e-ctrl', 'mailto:someone@example.com', ''],
        ['e2e-away', 'https://example.com/e2e-away', ''],
        ['e2e-file', 'file:///etc/passwd', '_blank'],
        ['e2e-inside', '#e2e-inside', ''],
      ]) {
        const a = document.createElement('a');
        a.id = id; a.href = href; a.textContent = id;
        if (target) a.target = target;
        a.style.cssText = 'position:fixed;z-index:2147483647;left:8px;top:' + (8 + 24 * document.querySelectorAll('a[id^=e2e-]').length) + 'px';
        document.body.appendChild(a);
      }`);
    const start = await session.url();

    await session.click(await session.findCss('#e2e-blank'));
    await waitFor('the opener to receive the _blank link', () => opened().length >= 1, { timeoutMs: OPENER_TIMEOUT_MS });
    await session.ctrlClick(await session.findCss('#e2e-ctrl'));
    await waitFor('the opener to receive the Ctrl-clicked link', () => opened().length >= 2, { timeoutMs: OPENER_TIMEOUT_MS });
    // A navigation of the window to another origin is cancelled and handed over too.
    await session.click(await session.findCss('#e2e-away'));
    await waitFor('the opener to receive the navigation', () => opened().length >= 3, { timeoutMs: OPENER_TIMEOUT_MS });
    // A file: link is neither opened inside nor handed over.
    await session.click(await session.findCss('#e2e-file'));
    await session.click(await session.findCss('#e2e-inside'));
    await waitFor('the in-page link to navigate', async () => (await session.url()).endsWith('#e2e-inside'));

    assert.deepEqual(opened(), [
      { count: 1, url: 'https://example.com/e2e-blank' },
      { count: 1, url: 'mailto:someone@example.com' },
      { count: 1, url: 'https://example.com/e2e-away' },
    ]);
    assert.equal((await session.url()).split('#')[0], start.split('#')[0], 'the window stayed on the app page');
  });

});
