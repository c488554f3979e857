// End to end: every page and the main dialogs as a user meets them, from one
// program start. The Skills page speaks the interface's language, an agent's
// unsaved edits are not dropped by a click on another agent, a Feishu save
// that lacks a field marks that field, the Channels page says when the
// webhook server could not start, and a tour of every page and main
// dialog at the minimum window size and a large one, in both languages and
// both themes, leaves its screenshots in <artifacts>/screens and checks that
// nothing runs off the side and no dialog scrolls sideways.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import {
  FRAME_READY, WEBHOOK_PORT_ENV, artifacts, elementHelpers, invoke as invokeIn, setLook, startApp, startReplyingProvider,
  stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 20000;
const MINIMUM = { width: 1040, height: 720 };
const LARGE = { width: 1600, height: 1000 };
const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;
// A session title far wider than the task dialog: its choice must not widen the dialog.
const LONG_TITLE = 'A conversation whose title goes on and on about the quarterly planning of every regional office and then some more';

let app;
let session;
let provider;
let portHolder;
const { click, find, type, textOf } = elementHelpers(() => app, UI_TIMEOUT_MS);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const exec = (script, args = []) => session.execute(script, args);

function invoke(name, args) {
  return invokeIn(app, name, args);
}

async function must(name, args) {
  const answer = await invoke(name, args);
  assert.ok(answer.ok, `${name} failed: ${answer.error}`);
  return answer.value;
}

async function resize({ width, height }) {
  await session.call('POST', '/window/rect', { width, height });
  await waitFor(`a ${width}×${height} window`, async () => {
    const inner = await exec('return [window.innerWidth, window.innerHeight];');
    return Math.abs(inner[0] - width) <= 24 && Math.abs(inner[1] - height) <= 48 ? inner : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

/**
 * Opens a page through its address and waits until it has drawn what it
 * loaded. The address is set again while another page is shown: the chat
 * page may still be writing its own address just after a reload.
 */
async function open(page, rest = '') {
  const hash = `#/${page}${rest}`;
  // Settled means nothing loading in three polls in a row: a page may start
  // its next load (the conversation after the list) just after the first.
  let settled = 0;
  await waitFor(`the ${page} page`, async () => {
    const ready = await exec(`const hash = arguments[0];
      if (location.hash !== hash) { location.hash = hash; return false; }
      return !!document.querySelector('.page > *') && !document.querySelector('.page .spinner, .page .state-loading');`, [hash]);
    settled = ready ? settled + 1 : 0;
    return settled >= 3 || null;
  }, { timeoutMs: 45000, intervalMs: 150 });
}

/** Waits until the window has painted the last change, then keeps it as screens/<name>.png. */
async function shot(name) {
  await session.executeAsync(`const done = arguments[0];
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));`);
  mkdirSync(join(artifacts, 'screens'), { recursive: true });
  writeFileSync(join(artifacts, 'screens', `${name}.png`), Buffer.from(await session.screenshot(), 'base64'));
}

/** Visible text of the page's own area that contains Chinese characters. */
function chineseTextOnPage() {
  return exec(`const found = [];
    const walker = document.createTreeWalker(document.querySelector('#main-content'), NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const value = node.nodeValue.trim();
      const parent = node.parentElement;
      if (!value || !parent || parent.closest('option, script, style')) continue;
      if (parent.getClientRects().length === 0 || getComputedStyle(parent).visibility === 'hidden') continue;
      if (/${CJK.source}/.test(value)) found.push(value);
    }
    return found;`);
}

/** How far the window, the page and an open dialog run over their width. */
function overflow() {
  return exec(`const page = document.querySelector('.page');
    const dialog = [...document.querySelectorAll('dialog[open]')].at(-1);
    const inner = dialog && dialog.querySelector('.dialog-content');
    return {
      window: document.documentElement.scrollWidth - window.innerWidth,
      page: page.scrollWidth - page.clientWidth,
      dialog: dialog ? Math.max(dialog.scrollWidth - dialog.clientWidth, inner ? inner.scrollWidth - inner.clientWidth : 0) : 0,
    };`);
}

/** Closes the open dialogs, dropping unsaved edits when asked. */
async function closeDialogs() {
  await waitFor('the dialogs to close', async () => {
    const open = await exec(`const open = [...document.querySelectorAll('dialog[open]')];
      const discard = document.querySelector('dialog[open][data-testid=discard-confirm] [data-testid=confirm-ok]');
      if (discard) discard.click();
      else open.at(-1)?.querySelector('.dialog-header button')?.click();
      return open.length;`);
    return open === 0 || null;
  }, { timeoutMs: UI_TIMEOUT_MS, intervalMs: 300 });
}

/** Every page of the rail, with its address; the task list shows a run's result. */
const PAGES = [
  ['chat', ''], ['agents', ''], ['knowledge', ''], ['knowledge-items', '/items'], ['knowledge-sources', '/sources'],
  ['knowledge-export', '/export'], ['memories', ''], ['skills', ''], ['tasks', ''], ['channels', ''], ['settings', ''],
  ['statistics', ''], ['logs', ''], ['avatar', ''],
].map(([name, rest]) => ({ name, page: name.split('-')[0], rest }));
const PREPARE = {
  tasks: async () => {
    await click('[data-testid=task-history]');
    await find('[data-testid=task-run-output]');
  },
};

/** Takes a port first and gives it to the program as its webhook port, so its server cannot start. */
function holdWebhookPort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

/** The main dialogs: the page they open on and the button that opens them. */
const DIALOGS = [
  { name: 'dialog-new-task', page: 'tasks', opener: '[data-testid=task-new]', ready: '[data-testid=task-editor]' },
  { name: 'dialog-channel-editor', page: 'channels', opener: '[data-channel-type=feishu] [data-testid=channel-edit]', ready: '.channel-editor' },
  { name: 'dialog-provider-form', page: 'settings', opener: '[data-testid=provider-add]', ready: '[data-testid=provider-editor]' },
  { name: 'dialog-knowledge-item', page: 'knowledge', rest: '/items', opener: '[data-testid=knowledge-item-add]', ready: '#knowledge-item-form' },
  { name: 'dialog-knowledge-source', page: 'knowledge', rest: '/sources', opener: '[data-testid=knowledge-source-add]', ready: '#knowledge-source-form' },
  { name: 'dialog-mcp-server', page: 'skills', opener: '[data-testid=mcp-add]', ready: '[data-testid=mcp-editor]' },
];

before(async () => {
  portHolder = await holdWebhookPort();
  provider = await startReplyingProvider('Here is **the plan**:\n\n1. Draft\n2. Review\n\n```js\nconst done = true;\n```');
  app = await startApp('page-tour', { env: () => ({ [WEBHOOK_PORT_ENV]: String(portHolder.address().port) }) });
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
  await must('create_model_provider', {
    input: { name: 'Local model', baseUrl: provider.baseUrl, apiKey: 'sk-e2e-tour-0001', model: 'tour-model', temperature: 0.3, isDefault: true },
  });
  const agents = await must('list_agents', {});
  const chat = await must('create_session', { agentId: agents[0].id, title: 'Weekly plan' });
  await must('send_message', { sessionId: chat.id, content: 'Plan my week', requestId: 'tour-request-1' });
  const long = await must('create_session', { agentId: agents[0].id, title: LONG_TITLE });
  const task = await must('create_task', {
    input: {
      name: 'Morning summary', description: 'What happened overnight', taskType: 'scheduled', enabled: true, agentId: agents[0].id,
      triggerType: 'daily', triggerConfigJson: JSON.stringify({ time: '08:30' }), timezone: 'UTC', prompt: 'Summarise the night',
      contextConfigJson: '{}', outputConfigJson: JSON.stringify({ targetSessionId: long.id }), notificationConfigJson: '{}',
      permissionConfigJson: '{}', retryConfigJson: '{}',
    },
  });
  // A run whose result is Markdown, for the run history.
  await must('run_task_now', { taskId: task.id });
  await must('create_knowledge', { input: { title: 'Office hours', content: 'The office is open from nine to five.', source: 'Handbook' } });
  await must('save_channel', {
    input: {
      channelType: 'feishu', name: 'Feishu', enabled: false, defaultAgentId: null, syncExistingSessions: false,
      configJson: JSON.stringify({ credentials: { appId: 'cli_tour' } }),
    },
  });
});

after(async () => {
  await stopApp(app);
  if (provider) provider.server.close();
  if (portHolder) portHolder.close();
});

test('the Skills page names every skill in the interface language', () =>
  withEvidence(app, async () => {
    await setLook(app, { language: 'en', theme: 'light' });
    await open('skills');
    await find('.list-row');
    assert.deepEqual(await chineseTextOnPage(), [], 'the English Skills page shows no Chinese text');
    const rows = await exec(`return [...document.querySelectorAll('.skills-page .list-row')].map((row) => ({
      title: row.querySelector('.list-title').textContent,
      badges: [...row.querySelectorAll('.badge')].map((b) => b.textContent),
    }));`);
    const byTitle = Object.fromEntries(rows.map((row) => [row.title, row.badges]));
    assert.equal(rows.length, 15, 'the fifteen built-in skills');
    assert.ok(!rows.some((row) => /_/.test(row.title)), `no identifiers as names: ${rows.map((r) => r.title)}`);
    assert.deepEqual(byTitle['Read files'], ['Built-in', 'Read only'], 'the file reader only reads');
    assert.deepEqual(byTitle['Write files'], ['Built-in', 'Workspace write'], 'named as the agent switch it needs');
    assert.deepEqual(byTitle['Shell commands'], ['Built-in', 'High-risk']);

    await setLook(app, { language: 'zh', theme: 'light' });
    await open('skills');
    const titles = await exec(`return [...document.querySelectorAll('.skills-page .list-row .list-title')].map((n) => n.textContent);`);
    assert.ok(titles.includes('读取文件') && titles.includes('网页搜索'), `Chinese names: ${titles}`);
  }));

test('switching agents with unsaved edits asks before dropping them', () =>
  withEvidence(app, async () => {
    for (const language of ['en', 'zh']) {
      await setLook(app, { language, theme: 'light' });
      await open('agents');
      const ids = await waitFor('two agents to switch between', async () => {
        const listed = await exec(`return [...document.querySelectorAll('[data-testid=agents-list] [data-agent-id]')].map((n) => n.dataset.agentId);`);
        return listed.length >= 2 ? listed : null;
      }, { timeoutMs: UI_TIMEOUT_MS });
      await click(`[data-agent-id="${ids[0]}"]`);
      await waitFor('the first agent open', async () => (await exec(`return document.querySelector('[data-agent-id="${ids[0]}"]').getAttribute('aria-current');`)) === 'true' || null, { timeoutMs: UI_TIMEOUT_MS });
      await type('[data-testid=agents-description]', `Edited in ${language}`);

      await click(`[data-agent-id="${ids[1]}"]`);
      await find('[data-testid=discard-confirm]');
      await shot(`agents-discard-${language}`);
      await click('[data-testid=discard-confirm] [data-testid=confirm-cancel]');
      assert.equal(await exec(`return document.querySelector('[data-testid=agents-description]').value;`), `Edited in ${language}`, 'keeping the edits keeps them');
      assert.equal(await exec(`return document.querySelector('[data-agent-id="${ids[0]}"]').getAttribute('aria-current');`), 'true');

      await click(`[data-agent-id="${ids[1]}"]`);
      await click('[data-testid=discard-confirm] [data-testid=confirm-ok]');
      await waitFor('the second agent open', async () => (await exec(`return document.querySelector('[data-agent-id="${ids[1]}"]').getAttribute('aria-current');`)) === 'true' || null, { timeoutMs: UI_TIMEOUT_MS });
      const stored = (await must('list_agents', {})).find((agent) => agent.id === ids[0]);
      assert.notEqual(stored.description, `Edited in ${language}`, 'nothing was saved');

      // With nothing changed, a click switches at once.
      await click(`[data-agent-id="${ids[0]}"]`);
      await waitFor('the first agent again', async () => (await exec(`return document.querySelector('[data-agent-id="${ids[0]}"]').getAttribute('aria-current');`)) === 'true' || null, { timeoutMs: UI_TIMEOUT_MS });
      assert.equal(await exec(`return !!document.querySelector('dialog[open][data-testid=discard-confirm]');`), false);
    }
  }));

test('a Feishu save that lacks a field marks that field in words; a webhook server that did not start is said', () =>
  withEvidence(app, async () => {
    const expected = { en: /App ID/, zh: /App ID/ };
    for (const language of ['en', 'zh']) {
      await setLook(app, { language, theme: 'light' });
      await resize(MINIMUM);
      await open('channels');
      // The port was taken before the program started: the page says the addresses reach nothing.
      await find('[data-testid=channel-server-down]');
      await click('[data-channel-type=feishu] [data-testid=channel-edit]');
      await find('.channel-editor');
      await type('[data-testid=channel-credential-appId]', ' ');
      await type('[data-testid=channel-credential-appSecret]', 'secret-value');
      await type('[data-testid=channel-credential-verificationToken]', 'token-value');
      await click('#channel-enabled');
      await click('[data-testid=channel-save]');
      const marked = await waitFor('the marked field, focused', () => exec(`const field = document.querySelector('.channel-editor .field-error');
        const input = field && field.querySelector('input');
        if (!input || document.activeElement !== input) return null;
        const box = field.getBoundingClientRect();
        const view = field.closest('.dialog-content').getBoundingClientRect();
        return { testId: input.dataset.testid, message: field.querySelector('.field-message-error').textContent,
          visible: box.top >= view.top - 1 && box.bottom <= view.bottom + 1 };`), {
        timeoutMs: UI_TIMEOUT_MS,
      });
      assert.equal(marked.testId, 'channel-credential-appId');
      assert.match(marked.message, expected[language]);
      assert.ok(!/Missing channel configuration item|缺少频道配置项/.test(marked.message), `the message is in the user's words: ${marked.message}`);
      assert.ok(marked.visible, `the marked field is scrolled into view: ${JSON.stringify(marked)}`);
      if (language === 'zh') assert.match(marked.message, CJK);
      await shot(`channel-feishu-missing-${language}`);
      await closeDialogs();
    }
    await resize(LARGE);
  }));

test('notices stay clear of the buttons at the top of a page', () =>
  withEvidence(app, async () => {
    await setLook(app, { language: 'en', theme: 'light' });
    const covered = [];
    for (const size of [MINIMUM, LARGE]) {
      await resize(size);
      await open('tasks');
      // Three notices at once: two runs and a refused switch elsewhere make a deck.
      await click('[data-testid=task-run-now]');
      await waitFor('the run notice', () => exec(`return document.querySelectorAll('.toast').length >= 1 || null;`), { timeoutMs: UI_TIMEOUT_MS });
      await click('[data-testid=task-run-now]');
      await waitFor('two notices', () => exec(`return document.querySelectorAll('.toast').length >= 2 || null;`), { timeoutMs: UI_TIMEOUT_MS });
      const overlaps = await exec(`const cards = [...document.querySelectorAll('.toast')].map((n) => n.getBoundingClientRect());
        const buttons = [...document.querySelectorAll('.page-header button, .topbar button, .topbar select')];
        const hit = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        return buttons.filter((b) => cards.some((c) => hit(c, b.getBoundingClientRect()))).map((b) => b.textContent || b.getAttribute('aria-label'));`);
      if (overlaps.length > 0) covered.push(`${size.width}: ${overlaps.join(', ')}`);
      await shot(`notices-${size.width}x${size.height}`);
      await exec(`document.querySelectorAll('.toast-close').forEach((b) => b.click());`);
    }
    assert.deepEqual(covered, []);
  }));

test('every page and main dialog fits both sizes in both languages and themes', () =>
  withEvidence(app, async () => {
    const problems = [];
    for (const language of ['en', 'zh']) {
      for (const theme of ['light', 'dark']) {
        await setLook(app, { language, theme });
        for (const size of [MINIMUM, LARGE]) {
          await resize(size);
          const tag = `${language}-${theme}-${size.width}x${size.height}`;
          for (const { name, page, rest } of PAGES) {
            await open(page, rest);
            if (PREPARE[name]) await PREPARE[name]();
            const over = await overflow();
            if (over.window > 0 || over.page > 1) problems.push(`${name} ${tag}: ${JSON.stringify(over)}`);
            await shot(`${tag}-${name}`);
          }
          for (const dialog of DIALOGS) {
            await open(dialog.page, dialog.rest ?? '');
            await click(dialog.opener);
            await find(`dialog[open] ${dialog.ready}`);
            if (dialog.name === 'dialog-new-task') {
              // The longest session title chosen as the target: the dialog keeps its width.
              await exec(`const s = document.querySelector('[data-testid=task-target]');
                s.value = [...s.options].find((o) => o.textContent.startsWith('A conversation whose')).value;
                s.dispatchEvent(new Event('change', { bubbles: true }));`);
            }
            await sleep(200);
            const over = await overflow();
            if (over.dialog > 0 || over.window > 0) problems.push(`${dialog.name} ${tag}: ${JSON.stringify(over)}`);
            await shot(`${tag}-${dialog.name}`);
            await closeDialogs();
          }
        }
      }
    }
    assert.deepEqual(problems, []);
  }));
