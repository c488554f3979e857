// End to end, in both languages: when a request needs a switch the agent
// lacks, the chat's answer names the switch exactly as the Agents page does;
// and a provider nobody answers at is reported in plain words in the
// interface language, naming its address, never in the transport's English.
// The tools chosen for a turn are counted as they are listed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FRAME_READY, elementHelpers, invoke, listenOnLoopback, saveScreenshot, setLook, setWindowSize, startApp, startReplyingProvider, stopApp,
  waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 20000;
const NONE = {
  deepThinking: false, knowledge: false, memory: false, safeSkills: false, dangerousSkills: false, network: false,
  workspaceWrite: false, shell: false, contextCompression: false, browser: false,
};

// Each request needs switches the agent lacks; the answer names them.
const CASES = [
  { what: 'a shell command', message: '请执行命令 ls', caps: {}, switches: ['shell', 'dangerousSkills'] },
  { what: 'a web search', message: '帮我搜索 veltrin', caps: {}, switches: ['safeSkills', 'network'] },
  { what: 'a browser', message: '打开浏览器', caps: { safeSkills: true, network: true }, switches: ['network', 'browser'] },
  { what: 'a file to write', message: '请写入文件 notes.txt', caps: {}, switches: ['workspaceWrite'] },
];

let app;
let closedBaseUrl;
let answering;
const { click, type } = elementHelpers(() => app, UI_TIMEOUT_MS);
const exec = (script, args = []) => app.session.execute(script, args);

async function openThroughRail(page, ready) {
  await waitFor(`the ${page} page`, async () => {
    if (await exec('return !!document.querySelector(arguments[0]);', [ready])) return true;
    if (!(await exec("return !!document.querySelector('dialog[open]');"))) await click(`a[href="#/${page}"]`);
    return null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

/** Sends `message` in the conversation and answers the text its reply shows once the run is over. */
async function sendAndRead(sessionId, message) {
  await openThroughRail('chat', '[data-testid=chat-session-list] [data-session-id]');
  await click(`[data-session-id="${sessionId}"]`);
  await waitFor('the conversation open', () => exec(`return document.querySelector('[data-session-id="' + arguments[0] + '"]')?.getAttribute('aria-current') === 'true' || null;`, [sessionId]), {
    timeoutMs: UI_TIMEOUT_MS,
  });
  // An earlier reply in the conversation is not this one's: once the page
  // shows every stored reply, wait for one more.
  const stored = await invoke(app, 'list_messages', { sessionId });
  assert.ok(stored.ok, stored.error);
  const repliesBefore = stored.value.filter((m) => m.role === 'assistant').length;
  await waitFor('the stored replies shown', () => exec("return document.querySelectorAll('.chat-message-assistant').length >= arguments[0] || null;", [repliesBefore]), {
    timeoutMs: UI_TIMEOUT_MS,
  });
  await type('[data-testid=chat-input]', message);
  await exec(`document.querySelector('[data-testid=chat-input]').dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);
  return waitFor('the reply, stored', () => exec(`
    if (document.querySelector('[data-testid=chat-live]')) return null;
    const replies = [...document.querySelectorAll('.chat-message-assistant')];
    if (replies.length <= arguments[0]) return null;
    const last = replies[replies.length - 1];
    const failure = last.querySelector('[data-testid=chat-failure]');
    return failure ? { failure: failure.innerText } : { text: last.querySelector('.chat-bubble')?.innerText ?? '' };`, [repliesBefore]), { timeoutMs: UI_TIMEOUT_MS });
}

/** The names the Agents page gives the switches, by capability key. */
async function switchNames() {
  await openThroughRail('agents', '[data-testid=agents-list] [data-agent-id]');
  await waitFor('the switches drawn', () => exec("return !!document.querySelector('#agents-cap-shell') || null;"), { timeoutMs: UI_TIMEOUT_MS });
  return exec(`return Object.fromEntries([...document.querySelectorAll('button[role=switch][id^="agents-cap-"]')]
    .map((node) => [node.id.slice('agents-cap-'.length), node.getAttribute('aria-label')]));`);
}

before(async () => {
  // A port that was just free and is closed again: nothing answers there.
  const holder = await listenOnLoopback(() => {});
  closedBaseUrl = `http://127.0.0.1:${holder.address().port}/v1`;
  await new Promise((resolve) => holder.close(resolve));
  app = await startApp('chat-capability-words', { env: () => ({ VELTRIN_EDGE_TTS_URL: 'ws://127.0.0.1:9/' }) });
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  await stopApp(app);
  answering?.server.close();
});

test('the chat names a missing switch as the Agents page does, and an unreachable provider in plain words', () =>
  withEvidence(app, async () => {
    const provider = await invoke(app, 'create_model_provider', {
      input: { name: 'Nobody home', baseUrl: closedBaseUrl, apiKey: 'sk-e2e-words', model: 'e2e-model', temperature: 0.3, isDefault: true },
    });
    assert.ok(provider.ok, provider.error);
    const sessions = [];
    for (const c of CASES) {
      const agent = await invoke(app, 'create_agent', {
        input: {
          name: `Without ${c.what}`, description: '', systemPrompt: 'Be brief.', defaultModel: provider.value.id,
          capabilitiesJson: JSON.stringify({ ...NONE, ...c.caps }),
        },
      });
      assert.ok(agent.ok, agent.error);
      sessions.push([]);
      for (const language of ['en', 'zh']) {
        const session = await invoke(app, 'create_session', { agentId: agent.value.id, title: `${c.what} (${language})` });
        assert.ok(session.ok, session.error);
        sessions.at(-1).push(session.value.id);
      }
    }

    for (const [index, language] of ['en', 'zh'].entries()) {
      await setLook(app, { language, theme: index === 0 ? 'light' : 'dark' });
      await setWindowSize(app, 1400, 900);
      const names = await switchNames();
      assert.equal(Object.keys(names).length, 10, `ten switches: ${JSON.stringify(names)}`);
      await exec("document.querySelector('#agents-cap-shell').scrollIntoView({ block: 'center' });");
      await saveScreenshot(app, `agents-switch-names-${language}`);
      for (const [caseIndex, c] of CASES.entries()) {
        const reply = await sendAndRead(sessions[caseIndex][index], c.message);
        assert.ok(reply.text, `${c.what}: a capability answer, not a failure: ${JSON.stringify(reply)}`);
        for (const key of c.switches) {
          const name = language === 'zh' ? `“${names[key]}”` : names[key];
          assert.ok(reply.text.includes(name), `${c.what} (${language}): the answer names ${name} as the Agents page does: ${reply.text}`);
        }
      }
      await saveScreenshot(app, `capability-words-${language}`);

      // The same conversation asks for nothing a switch governs: the reply goes to the provider, which is not there.
      const reply = await sendAndRead(sessions[0][index], language === 'en' ? 'Hello there' : '你好');
      assert.ok(reply.failure, `a failure: ${JSON.stringify(reply)}`);
      const expected = language === 'en'
        ? `Could not connect to the model provider at ${closedBaseUrl}.`
        : `无法连接到模型供应商 ${closedBaseUrl}。`;
      assert.ok(reply.failure.includes(expected), `${language}: ${reply.failure}`);
      assert.ok(!/error sending request|Couldn't connect/.test(reply.failure), `no transport English: ${reply.failure}`);
      await saveScreenshot(app, `provider-unreachable-${language}`);
      await setWindowSize(app, 1040, 720);
      await saveScreenshot(app, `provider-unreachable-${language}-minimum`);
    }
  }));

test('the tools chosen for a turn are counted as they are listed, in Chinese too', () =>
  withEvidence(app, async () => {
    answering = await startReplyingProvider('Done.');
    const provider = await invoke(app, 'create_model_provider', {
      input: { name: 'Answering', baseUrl: answering.baseUrl, apiKey: 'sk-e2e-tools', model: 'e2e-model', temperature: 0.3, isDefault: false },
    });
    assert.ok(provider.ok, provider.error);
    const all = Object.fromEntries(Object.keys(NONE).map((key) => [key, true]));
    const agent = await invoke(app, 'create_agent', {
      input: { name: 'With every tool', description: '', systemPrompt: 'Be brief.', defaultModel: provider.value.id, capabilitiesJson: JSON.stringify(all) },
    });
    assert.ok(agent.ok, agent.error);
    const session = await invoke(app, 'create_session', { agentId: agent.value.id, title: 'Many tools' });
    assert.ok(session.ok, session.error);
    await setLook(app, { language: 'zh', theme: 'light' });
    await setWindowSize(app, 1400, 900);
    await sendAndRead(session.value.id, '计算 12+34，现在几点，读取文件 notes.txt，再执行命令 ls');

    const stored = await invoke(app, 'list_messages', { sessionId: session.value.id });
    assert.ok(stored.ok, stored.error);
    const route = stored.value.at(-1).runSteps.map((step) => step.detail ?? '').find((detail) => detail.includes('routedSkills'));
    assert.ok(route, 'the route step is stored');
    const routed = JSON.parse(route).routedSkills;
    assert.ok(routed.length > 3, `more tools than a line lists: ${routed}`);

    await exec(`const steps = [...document.querySelectorAll('[data-testid=chat-steps]')].at(-1); steps.open = true; steps.scrollIntoView({ block: 'center' });`);
    const line = await waitFor('the route in words', () => exec(`return [...document.querySelectorAll('.chat-step-detail')].map((n) => n.textContent).find((t) => t.startsWith('从 ')) ?? null;`), {
      timeoutMs: UI_TIMEOUT_MS,
    });
    const match = /^从 (\d+) 个工具中选择了 (.+) 及其他 (\d+) 项$/.exec(line);
    assert.ok(match, line);
    const listed = match[2].split(', ');
    assert.deepEqual(listed, routed.slice(0, 3), line);
    assert.equal(listed.length + Number(match[3]), routed.length, `the names shown and the number left out add up to the tools chosen: ${line}`);
    await saveScreenshot(app, 'chat-tools-counted-zh');
  }));
