// End to end: the chat as a new user meets it. A fresh start shows the
// set-up card, whose provider form leads to a working chat; no reply goes to
// the speech service until the user presses a speaker button (a local
// websocket stands in for it and counts connections); a provider answering
// HTTP 500 shows one readable failure with Retry, and Retry answers; a stream
// that stops before its end marker is marked incomplete live and after the
// conversation is opened again; math is typeset and hostile math runs
// nothing. Screenshots of these states are kept in both languages and themes
// at the normal and the smallest window size.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import {
  elementHelpers, invoke as invokeIn, listenOnLoopback, saveScreenshot, setLook, setWindowSize, startApp, stopApp, waitForPage,
  withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 20000;
const HOSTILE_MATH = [
  'Careful: $\\href{javascript:window.__owned="href"}{click}$ and $\\url{javascript:window.__owned="url"}$\n\n',
  '$</span><img src=x onerror="window.__owned=\'img\'"><span>$ and $\\htmlClass{md-copy}{x}\\htmlStyle{position:fixed;inset:0}{y}$\n\n',
  '$$\\def\\a{\\a\\a}\\a$$\n\n',
  '$\\includegraphics{https://tracker.invalid/p.png}$ end.',
];
const MATH = 'Einstein wrote $E = mc^2$, and the area under $x^2$ is\n\n$$\\int_0^1 x^2\\,dx = \\frac{1}{3}$$\n\nwhich is all.';

let app;
let session;
let provider;
let speech;
const requests = [];
let failOnce = true;
const { click, type } = elementHelpers(() => app, UI_TIMEOUT_MS);
const exec = (script, args = []) => session.execute(script, args);
const invoke = (name, args) => invokeIn(app, name, args);

function sse(response, payload) {
  response.write(`data: ${typeof payload === 'string' ? payload : JSON.stringify(payload)}\n\n`);
}

const piece = (content) => ({ choices: [{ index: 0, delta: { content } }] });

function startProvider() {
  return listenOnLoopback(async (request, body, response) => {
    const parsed = body ? JSON.parse(body) : {};
    const last = parsed.messages?.findLast?.((m) => m.role === 'user')?.content ?? '';
    requests.push({ url: request.url, stream: parsed.stream === true, last });
    if (parsed.stream !== true) {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
      return;
    }
    if (last.includes('break') && failOnce) {
      failOnce = false;
      response.writeHead(500, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ error: { message: 'upstream exploded', type: 'server_error' } }));
      return;
    }
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    if (last.includes('cut')) {
      // Pieces, then the connection closes: no finish reason, no [DONE].
      for (const part of ['The answer stops in the mid', 'dle of a wo']) sse(response, piece(part));
      response.end();
      return;
    }
    const reply = last.includes('hostile') ? HOSTILE_MATH.join('') : last.includes('math') ? MATH : last.includes('break') ? 'Recovered after the failure.' : 'Hello! The chat works.';
    sse(response, piece(reply));
    sse(response, { choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] });
    sse(response, '[DONE]');
    response.end();
  });
}

/**
 * A stand-in for the read-aloud service: a websocket endpoint that counts the
 * connections, keeps the voice each request asked for and answers a little
 * audio and the end of the turn.
 */
function startSpeechService() {
  const connections = [];
  const server = createServer((request, response) => response.writeHead(404).end());
  server.on('upgrade', (request, socket) => {
    const record = { url: request.url, voice: null };
    connections.push(record);
    const accept = createHash('sha1').update(`${request.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    let buffer = Buffer.alloc(0);
    const frame = (opcode, payload) => {
      const header = payload.length < 126 ? Buffer.from([0x80 | opcode, payload.length]) : Buffer.from([0x80 | opcode, 126, payload.length >> 8, payload.length & 255]);
      socket.write(Buffer.concat([header, payload]));
    };
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        if (buffer.length < 2) return;
        let length = buffer[1] & 127;
        let at = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          at = 4;
        }
        if (buffer.length < at + 4 + length) return;
        const mask = buffer.subarray(at, at + 4);
        const payload = Buffer.from(buffer.subarray(at + 4, at + 4 + length).map((byte, i) => byte ^ mask[i % 4]));
        buffer = buffer.subarray(at + 4 + length);
        const voice = /<voice name='([^']*)'/.exec(payload.toString('utf8'));
        if (!voice) continue;
        record.voice = voice[1];
        const head = Buffer.from('Path:audio\r\n');
        frame(2, Buffer.concat([Buffer.from([0, head.length]), head, Buffer.alloc(64, 0xff)]));
        frame(1, Buffer.from('Path:turn.end\r\n\r\n{}'));
        socket.end();
      }
    });
    socket.on('error', () => undefined);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, connections })));
}

async function sendMessage(text) {
  await type('[data-testid=chat-input]', text);
  await exec(`document.querySelector('[data-testid=chat-input]').dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);
}

/** The newest stored reply once nothing is being written: its id, how it ended and its text. */
function newestReply(count) {
  return waitFor(`reply number ${count}`, async () => exec(`
    if (document.querySelector('[data-testid=chat-live]')) return null;
    const replies = [...document.querySelectorAll('.chat-message-assistant')];
    if (replies.length < ${count}) return null;
    const last = replies.at(-1);
    return { id: last.dataset.messageId, outcome: last.dataset.outcome, text: last.querySelector('.chat-bubble').innerText };`), { timeoutMs: UI_TIMEOUT_MS });
}

async function newSession(title) {
  const agents = await invoke('list_agents', {});
  const created = await invoke('create_session', { agentId: agents.value[0].id, title });
  assert.ok(created.ok, created.error);
  return created.value.id;
}

async function openSession(id, title) {
  await waitFor(`the conversation ${title}`, async () => exec(`
    const shown = document.querySelector('[data-testid=chat-open-title]');
    if (shown && shown.textContent === ${JSON.stringify(title)}) return true;
    document.querySelector('[data-session-id="${id}"]')?.click();
    return false;`), { timeoutMs: UI_TIMEOUT_MS });
}

async function reloadPage(condition = 'true') {
  await exec('window.__before = true; location.reload();');
  await waitForPage(app, 'the reloaded chat', `!window.__before && !!document.querySelector('[data-testid=chat-session-list]') && ${condition}`);
}

const sessions = {};

before(async () => {
  provider = await startProvider();
  speech = await startSpeechService();
  app = await startApp('chat-first-hour', { env: () => ({ VELTRIN_EDGE_TTS_URL: `ws://127.0.0.1:${speech.server.address().port}/speech` }) });
  session = app.session;
  await waitForPage(app, 'the chat page', `document.readyState === 'complete' && !!document.querySelector('[data-testid=chat-session-list]')`);
});

after(async () => {
  await stopApp(app);
  provider?.close();
  speech?.server.close();
});

test('a fresh start shows the set-up card, and its provider form leads to a working chat', () =>
  withEvidence(app, async () => {
    await waitForPage(app, 'the set-up card', `!!document.querySelector('[data-testid=chat-setup]')`);
    for (const [language, theme] of [['en', 'light'], ['zh', 'dark'], ['zh', 'light'], ['en', 'dark']]) {
      await setLook(app, { language, theme });
      await waitForPage(app, 'the set-up card', `!!document.querySelector('[data-testid=chat-setup]')`);
      const title = await exec(`return document.querySelector('#chat-setup-title').textContent;`);
      assert.equal(title, language === 'en' ? 'Connect a model to start chatting' : '连接一个模型即可开始对话');
      for (const [size, width, height] of [['normal', 1600, 1000], ['small', 1040, 720]]) {
        await setWindowSize(app, width, height);
        await saveScreenshot(app, `chat-first-hour-setup-${language}-${theme}-${size}`);
      }
    }
    await setLook(app, { language: 'en', theme: 'light' });
    await setWindowSize(app, 1600, 1000);

    await click('[data-testid=chat-setup-start]');
    await waitForPage(app, 'the provider form', `!!document.querySelector('dialog[open] [data-testid=provider-editor]')`);
    // The form is about connecting a model, not about a seeded provider the user never saw.
    assert.equal(await exec(`return document.querySelector('dialog[open] .dialog-title, dialog[open] h2').textContent;`), 'Connect a model');
    assert.match(await exec(`return document.querySelector('[data-testid=provider-test-hint]').textContent;`), /a few small requests .* use a few tokens/);
    await type('[data-testid=provider-base-url]', `http://127.0.0.1:${provider.address().port}/v1`);
    await type('[data-testid=provider-key]', 'sk-first-hour-0001');
    await type('[data-testid=provider-model]', 'first-model');
    await click('[data-testid=provider-save]');
    await waitForPage(app, 'the chat without the card', `!document.querySelector('[data-testid=chat-setup]') && !document.querySelector('dialog[open]')`);
    const listed = await invoke('list_model_providers', {});
    assert.equal(listed.value.length, 1, 'the seeded provider was filled in, not a second one added');
    assert.equal(listed.value[0].model, 'first-model');

    await sendMessage('Hello there');
    const reply = await newestReply(2);
    assert.equal(reply.outcome, 'success');
    assert.equal(reply.text.trim(), 'Hello! The chat works.');

    // A short conversation has no status line above the composer, and a default
    // agent (no file rights) is offered no folder it would not use.
    for (const [width, height] of [[1600, 1000], [1040, 720]]) {
      await setWindowSize(app, width, height);
      const first = await waitFor('the first screen laid out', () => exec(`const scroll = document.querySelector('[data-testid=chat-scroll]');
        if (!scroll || Math.abs(window.innerHeight - ${height}) > 48) return null;
        return {
          gauge: document.querySelector('[data-testid=context-gauge]')?.innerText ?? null,
          workspace: document.querySelector('.chat-workspace')?.innerText ?? null,
          folderButton: !!document.querySelector('[data-testid=chat-choose-folder]'),
          conversation: Math.round(scroll.getBoundingClientRect().height),
          window: window.innerHeight,
        };`), { timeoutMs: UI_TIMEOUT_MS });
      assert.equal(first.gauge, null, `no context line: ${first.gauge}`);
      assert.equal(first.workspace, null, `no folder row: ${first.workspace}`);
      assert.equal(first.folderButton, false);
      console.log(`the conversation has ${first.conversation} of ${first.window} pixels at ${width}×${height}`);
      if (height === 720) assert.ok(first.conversation >= 480, `room for the conversation at 1040×720: ${first.conversation}`);
    }
    await setWindowSize(app, 1600, 1000);
    // The model chip names the provider and model that answered, and lists them.
    await click('[data-testid=chat-model-switch]');
    const offered = await exec(`return [...document.querySelectorAll('[data-testid=chat-model-option]')].map((b) => [b.dataset.model, b.getAttribute('aria-pressed')]);`);
    assert.deepEqual(offered, [['first-model', 'true']]);
    await click('[data-testid=chat-model-switch]');
  }));

test('a finished reply is read aloud only when the user asks, in a voice of its language', () =>
  withEvidence(app, async () => {
    // The reply of the test before has been on screen for a while; nothing reached the speech service.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(speech.connections.length, 0, 'no reply was sent to the speech service by itself');
    const voice = await invoke('get_voice_settings', {});
    assert.equal(voice.value.ttsEnabled, true, 'speech output stays on, as stored');

    await exec(`[...document.querySelectorAll('.chat-message-assistant')].at(-1).querySelector('[data-testid=chat-read-aloud]').click();`);
    await waitFor('the speech service to be asked', async () => speech.connections.some((c) => c.voice) || null, { timeoutMs: UI_TIMEOUT_MS });
    assert.equal(speech.connections.length, 1);
    assert.equal(speech.connections[0].voice, 'en-US-AriaNeural', 'an English reply is not read with the Chinese default voice');
  }));

test('an HTTP 500 reply shows one readable failure with details, and Retry answers', () =>
  withEvidence(app, async () => {
    sessions.failure = await newSession('Failure');
    await reloadPage(`!!document.querySelector('[data-session-id="${sessions.failure}"]')`);
    await openSession(sessions.failure, 'Failure');
    await sendMessage('Please break now');
    const failed = await newestReply(1);
    assert.equal(failed.outcome, 'failed');
    const shown = await exec(`const last = [...document.querySelectorAll('.chat-message-assistant')].at(-1);
      const details = last.querySelector('[data-testid=chat-failure-details]');
      return {
        visible: last.innerText,
        summary: last.querySelector('.chat-failure-summary').innerText,
        detailsOpen: details.open,
        raw: details.querySelector('pre').textContent,
        retry: !!last.querySelector('[data-testid=chat-retry]'),
      };`);
    assert.match(shown.summary, /HTTP 500 Internal Server Error\): upstream exploded/);
    assert.equal(shown.visible.split('upstream exploded').length, 2, `the provider's message shows once: ${shown.visible}`);
    assert.ok(!shown.visible.includes('{"error"'), 'the provider JSON waits behind the details');
    assert.equal(shown.detailsOpen, false);
    assert.match(shown.raw, /^HTTP 500 Internal Server Error: \{"error":\{"message":"upstream exploded"/);
    assert.ok(shown.retry, 'the failed reply offers Retry');
    await saveScreenshot(app, 'chat-first-hour-failure-en-light-normal-before-retry');

    const before = requests.filter((r) => r.stream).length;
    await click('.chat-message-assistant [data-testid=chat-retry]');
    const retried = await waitFor('the retried reply', async () => {
      const reply = await newestReply(1);
      return reply.outcome === 'success' ? reply : null;
    }, { timeoutMs: UI_TIMEOUT_MS });
    assert.equal(retried.text.trim(), 'Recovered after the failure.');
    assert.equal(requests.filter((r) => r.stream).length, before + 1);
    assert.equal(requests.filter((r) => r.stream).at(-1).last, 'Please break now', 'the same message was answered again');
    const stored = await invoke('list_messages', { sessionId: sessions.failure });
    assert.deepEqual(stored.value.map((m) => m.role), ['user', 'assistant'], 'the failed reply gave way to the new one');

    // Leave a failure as the newest reply for the screenshots.
    failOnce = true;
    await sendMessage('And break once more');
    assert.equal((await newestReply(2)).outcome, 'failed');
  }));

test('a reply whose stream stops before its end marker is marked incomplete, live and after reopening', () =>
  withEvidence(app, async () => {
    sessions.cut = await newSession('Cut off');
    await reloadPage(`!!document.querySelector('[data-session-id="${sessions.cut}"]')`);
    await openSession(sessions.cut, 'Cut off');
    await exec(`window.__sawLiveIncomplete = false;
      new MutationObserver(() => {
        if (document.querySelector('[data-testid=chat-live] [data-testid=chat-incomplete]')) window.__sawLiveIncomplete = true;
      }).observe(document.body, { childList: true, subtree: true });`);
    await sendMessage('Tell me something, then get cut off');
    const reply = await newestReply(1);
    assert.equal(await exec('return window.__sawLiveIncomplete;'), true, 'the live reply was marked as soon as it ended');
    assert.equal(reply.outcome, 'incomplete');
    assert.equal(reply.text.trim(), 'The answer stops in the middle of a wo', 'the text received is kept');
    const stored = await invoke('list_messages', { sessionId: sessions.cut });
    assert.equal(stored.value.at(-1).content, 'The answer stops in the middle of a wo', 'stored as the program stores it');

    await openSession(sessions.failure, 'Failure');
    await openSession(sessions.cut, 'Cut off');
    assert.equal((await newestReply(1)).outcome, 'incomplete');
    await reloadPage();
    await openSession(sessions.cut, 'Cut off');
    const again = await newestReply(1);
    assert.equal(again.outcome, 'incomplete');
    assert.ok(await exec(`return !!document.querySelector('.chat-message-assistant [data-testid=chat-incomplete] [data-testid=chat-retry]');`));
  }));

test('math is typeset and hostile math runs nothing', () =>
  withEvidence(app, async () => {
    sessions.math = await newSession('Math');
    await reloadPage(`!!document.querySelector('[data-session-id="${sessions.math}"]')`);
    await openSession(sessions.math, 'Math');
    await sendMessage('Show some math');
    await newestReply(1);
    await waitForPage(app, 'the typeset formulas', `document.querySelectorAll('.chat-message-assistant .md-math .katex').length >= 3`);
    const math = await exec(`const md = document.querySelector('.chat-message-assistant .markdown');
      return {
        inline: md.querySelectorAll('p .md-math:not(.md-math-display) .katex').length,
        display: md.querySelectorAll('.md-math-display .katex-display').length,
        raw: md.textContent.includes('$'),
      };`);
    assert.deepEqual(math, { inline: 2, display: 1, raw: false });

    // After a reload the typesetter is fetched again: meanwhile a formula is a
    // quiet placeholder, never its source in plain sight.
    await reloadPage(`!!document.querySelector('[data-session-id="${sessions.math}"]')`);
    await openSession(sessions.math, 'Math');
    const seen = await waitFor('the formulas drawn again', () => exec(`const md = document.querySelector('.chat-message-assistant .markdown');
      if (!md) return null;
      const pending = [...md.querySelectorAll('.md-math-source')].map((n) => getComputedStyle(n).color);
      return { pending, typeset: md.querySelectorAll('.md-math .katex').length };`), { timeoutMs: UI_TIMEOUT_MS });
    for (const color of seen.pending) assert.equal(color, 'rgba(0, 0, 0, 0)', 'a waiting formula does not show its source');
    await waitForPage(app, 'the typeset formulas', `document.querySelectorAll('.chat-message-assistant .md-math .katex').length >= 3`);

    await sendMessage('Now the hostile math');
    await newestReply(2);
    await new Promise((resolve) => setTimeout(resolve, 500));
    const hostile = await exec(`const md = [...document.querySelectorAll('.chat-message-assistant .markdown')].at(-1);
      md.querySelectorAll('a, .md-math').forEach((node) => node.click());
      return {
        active: md.querySelectorAll('script, img, iframe, a[href], [onerror], [onclick], .md-copy, [style*="position"], [style*="url"]').length,
        owned: window.__owned === undefined ? null : window.__owned,
      };`);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(hostile, { active: 0, owned: null });
    assert.equal(await exec('return window.__owned === undefined;'), true);
  }));

test('the changed states at the normal and smallest size, in both languages and both themes', () =>
  withEvidence(app, async () => {
    for (const [language, theme] of [['en', 'light'], ['en', 'dark'], ['zh', 'light'], ['zh', 'dark']]) {
      await setLook(app, { language, theme });
      for (const [state, id, title] of [['failure', sessions.failure, 'Failure'], ['incomplete', sessions.cut, 'Cut off'], ['math', sessions.math, 'Math']]) {
        await openSession(id, title);
        await newestReply(1);
        if (state === 'failure') {
          const summary = await exec(`return [...document.querySelectorAll('.chat-failure-summary')].at(-1).innerText;`);
          assert.match(summary, language === 'en' ? /The model provider answered with an error/ : /模型供应商返回了错误/);
        }
        for (const [size, width, height] of [['normal', 1600, 1000], ['small', 1040, 720]]) {
          await setWindowSize(app, width, height);
          // The typeset reply is the first of its conversation.
          if (state === 'math') await exec(`document.querySelector('[data-testid=chat-scroll]').scrollTop = 0;`);
          await saveScreenshot(app, `chat-first-hour-${state}-${language}-${theme}-${size}`);
        }
      }
    }
    await setLook(app, { language: 'en', theme: 'light' });
  }));
