// End to end: a message typed but not sent stays with its conversation, in
// both languages: through a visit to another page, a switch to another
// conversation and back, and a restart of the program. The window is closed
// the way its close button does it, right after the last keystroke, before
// the page's pause in typing has passed: the page keeps the window until the
// text is with the program, then closes it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, childrenOf, elementHelpers, invoke, saveScreenshot, setLook, setWindowSize, startApp, startReplyingProvider, stopApp,
  waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 20000;
const MINIMUM = { width: 1040, height: 720 };
const NORMAL = { width: 1400, height: 900 };
const LANGUAGES = [
  { language: 'en', theme: 'light' },
  { language: 'zh', theme: 'dark' },
];

let app;
let first;
let provider;
const { click, type, openConversation: openFromList } = elementHelpers(() => app, UI_TIMEOUT_MS);
const exec = (script, args = []) => app.session.execute(script, args);
// Per language, two conversations and what is typed into each.
const typed = new Map();

async function openThroughRail(page, ready) {
  await waitFor(`the ${page} page`, async () => {
    if (await exec('return !!document.querySelector(arguments[0]);', [ready])) return true;
    if (!(await exec("return !!document.querySelector('dialog[open]');"))) await click(`a[href="#/${page}"]`);
    return null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

/**
 * Opens a conversation from the list and answers what its composer holds once
 * it is the one open. The stored text is read as the conversation opens, so
 * the box may fill a moment later: with `expected`, that is waited for (and
 * what the box holds at the end is answered all the same).
 */
async function openConversation(id, expected = '') {
  await openThroughRail('chat', '[data-testid=chat-session-list] [data-session-id]');
  return openFromList(id, expected);
}

/** Whether a process has ended (a zombie waiting for its parent counts as ended). */
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return ['Z', 'X'].includes(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch {
    return true;
  }
}

async function composerValue() {
  return exec("return document.querySelector('[data-testid=chat-input]')?.value ?? null;");
}

before(async () => {
  app = await startApp('chat-drafts');
  first = app;
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  if (app && app !== first) await stopApp(app);
  if (first?.driver) await first.driver.stop().catch(() => null);
  if (first?.home) rmSync(first.home, { recursive: true, force: true });
  provider?.server.close();
});

test('an unsent message survives another page, another conversation and a restart, in both languages', () =>
  withEvidence(app, async () => {
    const agents = await invoke(app, 'list_agents', {});
    assert.ok(agents.ok, agents.error);
    for (const { language, theme } of LANGUAGES) {
      const ids = [];
      for (const title of [`Draft A ${language}`, `Draft B ${language}`]) {
        const created = await invoke(app, 'create_session', { agentId: agents.value[0].id, title });
        assert.ok(created.ok, created.error);
        ids.push(created.value.id);
      }
      const texts = language === 'en'
        ? ['Half a thought about the release notes', 'Another idea, for the second chat']
        : ['关于发布说明的半句话', '给第二个会话的另一个想法'];
      typed.set(language, { ids, texts });

      await setLook(app, { language, theme });
      await setWindowSize(app, NORMAL.width, NORMAL.height);
      assert.deepEqual(await openConversation(ids[0]), { value: '' });
      await type('[data-testid=chat-input]', texts[0]);

      // Another page and back: the conversation is still open and holds the text.
      await openThroughRail('agents', '[data-testid=agents-list] [data-agent-id]');
      assert.deepEqual(await openConversation(ids[0], texts[0]), { value: texts[0] }, 'the text survives another page');

      // Another conversation has its own text, and each comes back with its conversation.
      assert.deepEqual(await openConversation(ids[1]), { value: '' }, 'a text stays with its own conversation');
      await type('[data-testid=chat-input]', texts[1]);
      assert.deepEqual(await openConversation(ids[0], texts[0]), { value: texts[0] });
      await saveScreenshot(app, `chat-drafts-kept-${language}-${theme}`);
      await setWindowSize(app, MINIMUM.width, MINIMUM.height);
      await saveScreenshot(app, `chat-drafts-kept-${language}-${theme}-minimum`);
      assert.deepEqual(await openConversation(ids[1], texts[1]), { value: texts[1] });
    }

    // The last keystroke, then at once the close button's question: the page
    // keeps the window while it writes the text, then closes it itself.
    typed.get('zh').texts[1] += '，再加一句';
    await type('[data-testid=chat-input]', typed.get('zh').texts[1]);
    const [program] = childrenOf(app.driver.child.pid, 'veltrin');
    assert.ok(program, 'the program runs under the driver');
    assert.equal(await exec('return window.__veltrinCloseRequested();'), true, 'the page keeps the window while the text is written');
    await waitFor('the program to end', () => (ended(program) ? true : null), { timeoutMs: UI_TIMEOUT_MS });
    await first.driver.stop().catch(() => null);
    first.driver = null;
    first.session = null;

    const home = first.home;
    app = await startApp('chat-drafts-restarted', {
      env: () => ({ XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config') }),
    });
    await waitForPage(app, 'the page after the restart', FRAME_READY);
    for (const { language, theme } of LANGUAGES) {
      const { ids: shown, texts } = typed.get(language);
      await setLook(app, { language, theme: theme === 'light' ? 'dark' : 'light' });
      await setWindowSize(app, NORMAL.width, NORMAL.height);
      assert.deepEqual(await openConversation(shown[1], texts[1]), { value: texts[1] }, `the ${language} text of the second conversation after the restart`);
      assert.deepEqual(await openConversation(shown[0], texts[0]), { value: texts[0] }, `the ${language} text of the first conversation after the restart`);
      await saveScreenshot(app, `chat-drafts-restarted-${language}`);
    }

    // Sent, the text is gone for good: it does not come back after the next start.
    provider = await startReplyingProvider('Noted.');
    const added = await invoke(app, 'create_model_provider', {
      input: { name: 'E2E drafts', baseUrl: provider.baseUrl, apiKey: 'sk-e2e-drafts', model: 'e2e-model', temperature: 0.3, isDefault: true },
    });
    assert.ok(added.ok, added.error);
    const sent = typed.get('en');
    await setLook(app, { language: 'en', theme: 'light' });
    await openConversation(sent.ids[0], sent.texts[0]);
    await exec(`document.querySelector('[data-testid=chat-input]').dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);
    await waitFor('the composer empty after sending', async () => ((await composerValue()) === '' ? true : null), { timeoutMs: UI_TIMEOUT_MS });
    await waitFor('the program to drop the sent text', async () => {
      const kept = await invoke(app, 'get_composer_draft', { sessionId: sent.ids[0] });
      return kept.ok && kept.value.content === '' ? true : null;
    }, { timeoutMs: UI_TIMEOUT_MS });
  }));
