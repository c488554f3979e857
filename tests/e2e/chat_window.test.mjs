// End to end: the chat window as a user meets it, against a provider stand-in
// on 127.0.0.1 whose answer depends on a word in the message. Replies render
// as Markdown (highlighted code with a working copy button, tables, links
// through the desktop opener), a hostile reply runs nothing, a reply survives
// leaving the page and can be stopped, a second message waits for the first,
// a failing provider shows as a failure live and afterwards, the run view
// mode changes the steps shown, and dictation fills the composer through the
// cloud transcription endpoint.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  elementHelpers, invoke as invokeIn, listenOnLoopback, recordingOpener, saveScreenshot, setWindowSize, startApp, stopApp,
  waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 20000;

const RENDERED_REPLY = [
  '# Quarterly report\n\n',
  'Numbers **in bold** and a [source](https://example.org/report).\n\n',
  '```javascript\nconst total = 40 + 2;\nconsole.log(total);\n```\n\n',
  '| Region | Sales |\n|:--|--:|\n| North | 12 |\n| South | 30 |\n',
];

const HOSTILE_REPLY = [
  'Look: <script>window.__owned = "script"</script>\n\n',
  '<img src="x" onerror="window.__owned = \'img\'">\n\n',
  '[click me](javascript:window.__owned=\'link\') and ![pixel](https://tracker.invalid/p.png)\n\n',
  '<a href="#" onclick="window.veltrin.invoke(\'delete_session\', {sessionId: \'x\'}); window.__owned = \'bridge\'">bridge</a>',
];

let app;
let session;
let provider;
let opener;
const requests = [];
const transcriptions = [];
const { click, find, textOf, type } = elementHelpers(() => app, UI_TIMEOUT_MS);

function sse(response, payload) {
  response.write(`data: ${typeof payload === 'string' ? payload : JSON.stringify(payload)}\n\n`);
}

const piece = (content) => ({ choices: [{ index: 0, delta: { content } }] });

async function streamPieces(response, pieces, delayMs = 20) {
  response.writeHead(200, { 'content-type': 'text/event-stream' });
  sse(response, { choices: [{ index: 0, delta: { role: 'assistant' } }] });
  for (const part of pieces) {
    sse(response, piece(part));
    await new Promise((resolve) => setTimeout(resolve, delayMs));
  }
  sse(response, '[DONE]');
  response.end();
}

/** Keeps writing a story until the client hangs up (a stop), at most 30 s. */
async function streamUntilClosed(response) {
  let closed = false;
  // The request's own "close" only says its body was read; the response's says the client hung up.
  response.on('close', () => (closed = true));
  response.writeHead(200, { 'content-type': 'text/event-stream' });
  sse(response, piece('Once upon a time'));
  for (let i = 0; i < 200 && !closed; i++) {
    await new Promise((resolve) => setTimeout(resolve, 150));
    if (!closed) sse(response, piece(` and then ${i}`));
  }
  if (!closed) {
    sse(response, '[DONE]');
    response.end();
  }
}

function startProvider() {
  return listenOnLoopback(async (request, body, response) => {
    if (request.url === '/v1/audio/transcriptions') {
      transcriptions.push({ contentType: request.headers['content-type'], size: body.length, body });
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ text: '  dictated words  ' }));
      return;
    }
    const parsed = body ? JSON.parse(body) : {};
    const last = parsed.messages?.at(-1)?.content ?? '';
    requests.push({ url: request.url, stream: parsed.stream === true, last });
    if (request.url !== '/v1/chat/completions' || parsed.stream !== true) {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
      return;
    }
    if (last.includes('alpha')) return streamPieces(response, RENDERED_REPLY);
    if (last.includes('bravo')) return streamPieces(response, HOSTILE_REPLY);
    if (last.includes('charlie')) return streamUntilClosed(response);
    if (last.includes('delta')) {
      response.writeHead(500, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ error: { message: 'upstream exploded' } }));
      return;
    }
    return streamPieces(response, ['Plain ', 'answer.']);
  });
}

function invoke(name, args) {
  return invokeIn(app, name, args);
}

const exec = (script, args = []) => session.execute(script, args);

/** Reloads the page and waits until the new page, not the old one, shows the chat. */
async function reloadPage() {
  await exec('window.__before = true; location.reload();');
  await waitForPage(app, 'the reloaded chat', `!window.__before && document.readyState === 'complete' && !!document.querySelector('[data-testid=chat-input]')`);
}

async function sendMessage(textToSend) {
  await type('[data-testid=chat-input]', textToSend);
  await exec(`document.querySelector('[data-testid=chat-input]').dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);
}

/**
 * The stored replies on screen, newest last, with how each ended, once no
 * reply is being written; null while one is. The reply being written is an
 * item of the same list, so both are read in one look at the page.
 */
function storedRepliesOnceDone() {
  return exec(`if (document.querySelector('[data-testid=chat-live]')) return null;
    return [...document.querySelectorAll('.chat-messages > .chat-message-assistant')]
      .map((n) => ({ id: n.dataset.messageId, outcome: n.dataset.outcome, text: n.querySelector('.chat-bubble').textContent }));`);
}

async function waitForStoredReplies(count) {
  return waitFor(`${count} stored replies`, async () => {
    const replies = await storedRepliesOnceDone();
    return replies && replies.length >= count ? replies : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

let sessionId;
let otherSessionId;

before(async () => {
  provider = await startProvider();
  app = await startApp('chat-window', {
    env: (home) => {
      opener = recordingOpener(home);
      // Speech output would reach for an outside service; a closed local port answers at once.
      return { PATH: `${opener.bin}:${process.env.PATH}`, VELTRIN_EDGE_TTS_URL: 'ws://127.0.0.1:9/' };
    },
  });
  session = app.session;
  await waitForPage(app, 'the chat page', `document.readyState === 'complete' && !!document.querySelector('[data-testid=chat-session-list]')`);
  const port = provider.address().port;
  const added = await invoke('create_model_provider', {
    input: { name: 'E2E', baseUrl: `http://127.0.0.1:${port}/v1`, apiKey: 'sk-e2e-window-key-0001', model: 'e2e-model', temperature: 0.2, isDefault: true },
  });
  assert.ok(added.ok, `create_model_provider failed: ${added.error}`);
  const agents = await invoke('list_agents', {});
  assert.ok(agents.ok && agents.value.length > 0, agents.error);
  const created = await invoke('create_session', { agentId: agents.value[0].id, title: 'Window tour' });
  assert.ok(created.ok, created.error);
  sessionId = created.value.id;
  const other = await invoke('create_session', { agentId: agents.value[0].id, title: 'Elsewhere' });
  assert.ok(other.ok, other.error);
  otherSessionId = other.value.id;
  await exec('window.__before = true; location.reload();');
  await waitForPage(app, 'the reloaded chat', `!window.__before && !!document.querySelector('[data-session-id="${sessionId}"]')`);
  await click(`[data-session-id="${sessionId}"]`);
  await waitForPage(app, 'the conversation to open', `document.querySelector('[data-testid=chat-open-title]')?.textContent === 'Window tour'`);
});

after(async () => {
  await stopApp(app);
  if (provider) provider.close();
});

test('a reply renders as Markdown: a heading, highlighted code with a working copy button, a table, and links through the desktop opener', () =>
  withEvidence(app, async () => {
    await sendMessage('Show the alpha report');
    const [reply] = await waitForStoredReplies(1);
    assert.equal(reply.outcome, 'success');
    const shape = await exec(`const md = document.querySelector('.chat-message-assistant .markdown');
      return {
        h1: md.querySelector('h1')?.textContent,
        strong: md.querySelector('strong')?.textContent,
        keyword: md.querySelector('.md-code code.language-javascript .hljs-keyword')?.textContent,
        code: md.querySelector('.md-code code')?.textContent,
        headers: [...md.querySelectorAll('table th')].map((n) => n.textContent),
        cells: [...md.querySelectorAll('table td')].map((n) => n.textContent),
        rawMarks: md.textContent.includes('**') || md.textContent.includes('\`\`\`') || md.textContent.includes('|--'),
      };`);
    assert.deepEqual(shape, {
      h1: 'Quarterly report',
      strong: 'in bold',
      keyword: 'const',
      code: 'const total = 40 + 2;\nconsole.log(total);\n',
      headers: ['Region', 'Sales'],
      cells: ['North', '12', 'South', '30'],
      rawMarks: false,
    });

    await click('.chat-message-assistant .md-copy');
    await waitFor('the copy button to confirm', async () => (await textOf('.chat-message-assistant .md-copy')) === 'Copied', { timeoutMs: 5000 });
    const pasted = await session.executeAsync(`const done = arguments[0];
      const area = document.createElement('textarea'); document.body.appendChild(area); area.focus();
      const ok = document.execCommand('paste'); const value = area.value; area.remove();
      if (ok && value) return done(value);
      (navigator.clipboard && navigator.clipboard.readText ? navigator.clipboard.readText() : Promise.reject('none')).then(done, () => done(null));`);
    if (pasted !== null) assert.equal(pasted, 'const total = 40 + 2;\nconsole.log(total);\n');

    await click('.chat-message-assistant .markdown a[href^="https://example.org"]');
    await waitFor('the link handed to the desktop opener', async () => opener.opened().includes('https://example.org/report'), { timeoutMs: 10000 });
    assert.match(await session.url(), /^app:\/\/veltrin\//, 'the window stays on the app');
    await saveScreenshot(app, 'chat-window-rendered');
  }));

test('a hostile reply runs no script and cannot reach the bridge', () =>
  withEvidence(app, async () => {
    await sendMessage('Now the bravo part');
    const replies = await waitForStoredReplies(2);
    assert.equal(replies.at(-1).outcome, 'success');
    // The stored reply can be there a moment before the list shows it.
    await waitFor('the hostile reply on the page', async () =>
      (await exec(`return document.querySelectorAll('.chat-message-assistant .markdown').length;`)) >= replies.length, { timeoutMs: 10000 });
    const found = await exec(`const md = [...document.querySelectorAll('.chat-message-assistant .markdown')].at(-1);
      return {
        active: md.querySelectorAll('script, img, iframe, [onerror], [onclick], a[href^="javascript"], a[href="#"]').length,
        shown: md.textContent.includes('<script>'),
        blockedPicture: md.querySelector('.md-image-blocked')?.textContent,
      };`);
    assert.deepEqual(found, { active: 0, shown: true, blockedPicture: 'pixel' });
    // Clicking what looks like links does nothing either.
    await exec(`[...document.querySelectorAll('.chat-message-assistant .markdown a')].forEach((a) => a.click());`);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(await exec('return window.__owned === undefined;'), true);
    const sessions = await invoke('list_sessions', {});
    assert.ok(sessions.ok && sessions.value.some((s) => s.id === sessionId), 'no session was deleted');
  }));

test('a reply keeps streaming while the user is elsewhere, comes back with its Stop button, and Stop ends it', () =>
  withEvidence(app, async () => {
    const before = requests.filter((r) => r.stream).length;
    await sendMessage('Tell the charlie story');
    await waitFor('the story to start', async () => ((await textOf('[data-testid=chat-live-reply]')) || '').startsWith('Once upon a time'), {
      timeoutMs: UI_TIMEOUT_MS,
    });

    await click('a[href="#/agents"]');
    await waitForPage(app, 'the agents page', `!document.querySelector('[data-testid=chat-input]')`);
    await new Promise((resolve) => setTimeout(resolve, 600));
    await click('a[href="#/chat"]');
    await find('[data-testid=chat-live-reply]');
    const backAgain = await exec(`return {
      user: [...document.querySelectorAll('.chat-message-user .chat-bubble')].filter((n) => n.textContent === 'Tell the charlie story').length,
      text: document.querySelector('[data-testid=chat-live-reply]').textContent,
      stop: !!document.querySelector('[data-testid=chat-stop]'),
      inputDisabled: document.querySelector('[data-testid=chat-input]').disabled,
      send: !!document.querySelector('[data-testid=chat-send]'),
      regenerate: !!document.querySelector('[data-testid=chat-regenerate]'),
    };`);
    assert.equal(backAgain.user, 1, 'the sent message is shown once');
    assert.match(backAgain.text, /^Once upon a time and then \d+/, 'the text written while away is there');
    // The box stays open for the next message; Send waits beside Stop.
    assert.deepEqual({ ...backAgain, user: undefined, text: undefined }, { user: undefined, text: undefined, stop: true, inputDisabled: false, send: true, regenerate: false });
    assert.equal(await exec(`return document.querySelector('[data-testid=chat-send]').disabled;`), true);

    // A second message cannot go out while the first reply is written: Enter and a submit are refused.
    await exec(`const input = document.querySelector('[data-testid=chat-input]');
      input.value = 'A second question'; input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      document.querySelector('.chat-composer').dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));`);
    await new Promise((resolve) => setTimeout(resolve, 800));
    assert.equal(requests.filter((r) => r.stream).length, before + 1, 'no second request reached the provider');
    await saveScreenshot(app, 'chat-window-streaming');

    await click('[data-testid=chat-stop]');
    const replies = await waitForStoredReplies(3);
    const stopped = replies.at(-1);
    assert.equal(stopped.outcome, 'cancelled');
    assert.match(stopped.text, /^Once upon a time/);
    assert.ok(await exec(`return !!document.querySelector('.chat-message-assistant:last-child [data-testid=chat-outcome] .badge-warning');`));
    assert.equal(await exec(`return document.querySelector('[data-testid=chat-input]').disabled;`), false);

    const stored = await invoke('list_messages', { sessionId });
    assert.ok(stored.ok, stored.error);
    assert.deepEqual(stored.value.map((m) => m.role), ['user', 'assistant', 'user', 'assistant', 'user', 'assistant'], 'user and reply alternate');
    assert.equal(stored.value.at(-2).content, 'Tell the charlie story');
  }));

test('Esc stops a reply being written', () =>
  withEvidence(app, async () => {
    await sendMessage('One more charlie story');
    await waitFor('the story to start', async () => ((await textOf('[data-testid=chat-live-reply]')) || '').startsWith('Once upon'), {
      timeoutMs: UI_TIMEOUT_MS,
    });
    await exec(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));`);
    const replies = await waitForStoredReplies(4);
    assert.equal(replies.at(-1).outcome, 'cancelled');
  }));

test('a provider answering HTTP 500 shows as a failure while it happens and after the session is opened again', () =>
  withEvidence(app, async () => {
    await exec(`window.__sawLiveError = false;
      window.__conversationRemoved = false;
      new MutationObserver((records) => {
        if (document.querySelector('[data-testid=chat-live-reply] [data-testid=chat-failure]')) window.__sawLiveError = true;
        // The session list reloads after every reply; the open conversation must stay.
        for (const record of records)
          for (const node of record.removedNodes) if (node.classList?.contains('chat-conversation')) window.__conversationRemoved = true;
      }).observe(document.body, { childList: true, subtree: true });`);
    await sendMessage('This delta will break');
    const replies = await waitForStoredReplies(5);
    assert.equal(await exec('return window.__sawLiveError;'), true, 'the live reply showed the failure');
    assert.equal(replies.at(-1).outcome, 'failed');

    const checkFailed = async () => {
      // The list is drawn again after each run; wait until it holds the failed reply.
      await waitForPage(app, 'the failed reply in the list', `document.querySelectorAll('.chat-message-assistant').length >= 5`);
      const shown = await exec(`const last = [...document.querySelectorAll('.chat-message-assistant')].at(-1);
        last.querySelector('details.chat-steps')?.setAttribute('open', '');
        return {
          outcome: last.dataset.outcome,
          errorStyle: last.querySelector('.chat-bubble').classList.contains('chat-bubble-error'),
          error: last.querySelector('[data-testid=chat-failure]')?.textContent ?? '',
          steps: [...last.querySelectorAll('.chat-step')].map((n) => n.dataset.status),
        };`);
      assert.equal(shown.outcome, 'failed');
      assert.equal(shown.errorStyle, true);
      assert.match(shown.error, /500/);
      assert.ok(shown.steps.length > 0, 'the failed run keeps its steps');
      assert.ok(!shown.steps.includes('running'), `no step of a finished run is running: ${shown.steps}`);
    };
    await checkFailed();
    assert.equal(await exec('return window.__conversationRemoved;'), false, 'the conversation stayed open through the list reload');

    await click(`[data-session-id="${otherSessionId}"]`);
    await waitForPage(app, 'the other conversation', `document.querySelector('[data-testid=chat-open-title]')?.textContent === 'Elsewhere'`);
    await click(`[data-session-id="${sessionId}"]`);
    await waitForPage(app, 'the conversation again', `document.querySelectorAll('.chat-message-assistant').length >= 5`);
    await checkFailed();
    await reloadPage();
    await waitForPage(app, 'the conversation after a reload', `document.querySelectorAll('.chat-message-assistant').length >= 5`);
    await checkFailed();
    await saveScreenshot(app, 'chat-window-failed');
  }));

test('the run view mode changes the steps shown: words in normal, the program\'s details in expert', () =>
  withEvidence(app, async () => {
    const openSteps = () =>
      exec(`const first = document.querySelector('.chat-message-assistant details.chat-steps');
        first.setAttribute('open', '');
        const list = first.querySelector('[data-testid=chat-step-list]');
        return { view: list.dataset.view, raw: list.querySelectorAll('.chat-step-raw').length, words: [...list.querySelectorAll('.chat-step-detail')].map((n) => n.textContent) };`);
    await click('[data-testid=chat-run-view] [data-mode=normal]');
    await waitForPage(app, 'the normal view', `document.querySelector('[data-testid=chat-step-list]')?.dataset.view === 'normal'`);
    const normal = await openSteps();
    assert.equal(normal.raw, 0);
    assert.ok(normal.words.some((w) => w.startsWith('Answering directly')), `steps in words: ${JSON.stringify(normal.words)}`);

    await click('[data-testid=chat-run-view] [data-mode=expert]');
    await waitForPage(app, 'the expert view', `document.querySelector('[data-testid=chat-step-list]')?.dataset.view === 'expert'`);
    const expert = await openSteps();
    assert.ok(expert.raw > 0, 'the expert view shows the details as written');
    const stored = await invoke('get_run_view_mode', {});
    assert.deepEqual(stored, { ok: true, value: 'expert' });
    await saveScreenshot(app, 'chat-window-expert');
    await click('[data-testid=chat-run-view] [data-mode=normal]');
  }));

test('dictation in the composer fills it through the cloud transcription endpoint', () =>
  withEvidence(app, async () => {
    const voice = await invoke('get_voice_settings', {});
    assert.ok(voice.ok, voice.error);
    const saved = await invoke('save_voice_settings', { settings: { ...voice.value, autoSend: false, sttLang: 'en-US', sttModel: 'e2e-whisper' } });
    assert.ok(saved.ok, saved.error);
    await reloadPage();
    await find('[data-testid=chat-dictate]');
    // The window has no microphone here: a stand-in hands the page a second of a tone.
    await exec(`class FakeContext {
        constructor() { this.sampleRate = 48000; this.destination = {}; }
        createMediaStreamSource() { return { connect() {} }; }
        createScriptProcessor() {
          const node = { onaudioprocess: null, connect() {}, disconnect() { clearInterval(node.timer); } };
          let phase = 0;
          node.timer = setInterval(() => {
            const data = new Float32Array(4096);
            for (let i = 0; i < data.length; i++) data[i] = 0.3 * Math.sin((phase++ * 2 * Math.PI * 440) / 48000);
            if (node.onaudioprocess) node.onaudioprocess({ inputBuffer: { getChannelData: () => data } });
          }, 85);
          return node;
        }
        close() { return Promise.resolve(); }
      }
      window.AudioContext = FakeContext;
      const devices = { getUserMedia: async () => ({ getTracks: () => [{ stop() {} }] }) };
      Object.defineProperty(navigator, 'mediaDevices', { value: devices, configurable: true });`);
    await click('[data-testid=chat-dictate]');
    await find('[data-testid=chat-dictation]');
    await new Promise((resolve) => setTimeout(resolve, 1200));
    await click('[data-testid=chat-dictate]');
    await waitFor('the dictated text in the composer', async () => (await exec(`return document.querySelector('[data-testid=chat-input]').value;`)) === 'dictated words', {
      timeoutMs: UI_TIMEOUT_MS,
    });
    assert.equal(transcriptions.length, 1);
    assert.match(transcriptions[0].contentType, /^multipart\/form-data/);
    assert.match(transcriptions[0].body, /name="model"\r\n\r\ne2e-whisper/);
    assert.match(transcriptions[0].body, /name="language"\r\n\r\nen/);
    assert.match(transcriptions[0].body, /filename="recording\.wav"/);
    assert.match(transcriptions[0].body, /RIFF/);
  }));

test('the chat at its normal and smallest size, in both languages and both themes', () =>
  withEvidence(app, async () => {
    for (const [language, tag] of [['en', 'en'], ['zh-CN', 'zh']]) {
      await invoke('save_ui_language', { language, resolvedLanguage: language });
      for (const theme of ['light', 'dark']) {
        await exec(`localStorage.setItem('veltrin.theme', arguments[0]); window.__before = true; location.reload();`, [theme]);
        await waitForPage(app, 'the conversation', `!window.__before && document.querySelectorAll('.chat-message-assistant').length >= 5`);
        await exec(`document.querySelectorAll('details.chat-steps').forEach((d, i, all) => { if (i === all.length - 1) d.setAttribute('open', ''); });
          const scroll = document.querySelector('[data-testid=chat-scroll]'); scroll.scrollTop = scroll.scrollHeight;`);
        for (const [size, width, height] of [['normal', 1280, 820], ['small', 1040, 720]]) {
          await setWindowSize(app, width, height);
          await new Promise((resolve) => setTimeout(resolve, 400));
          await saveScreenshot(app, `chat-window-${tag}-${theme}-${size}`);
        }
        // The other two pages this work touched: memories (rendered Markdown) and the avatar.
        for (const page of ['memories', 'avatar']) {
          await click(`a[href="#/${page}"]`);
          await waitForPage(app, `the ${page} page`, page === 'memories' ? `!!document.querySelector('.memories-layout')` : `!!document.querySelector('[data-testid=avatar-pose]')`);
          await new Promise((resolve) => setTimeout(resolve, 400));
          await saveScreenshot(app, `chat-window-${page}-${tag}-${theme}`);
        }
        await click('a[href="#/chat"]');
      }
    }
    await invoke('save_ui_language', { language: 'en', resolvedLanguage: 'en' });
  }));
