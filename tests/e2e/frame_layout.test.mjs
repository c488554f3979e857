// End to end: the frame at the window's normal and minimum sizes. At the
// minimum the rail folds by itself (and opens over the page on request), the
// composer keeps a usable width, nothing runs off the side of any page, the
// advanced group of the rail follows its stored flag, and an error notice
// stays clear of the composer and goes when the user moves on. Screenshots of
// the pages in both languages and themes are left in the artifacts.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRAME_READY, artifacts, elementHelpers, invoke as invokeIn, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

/** Saves a screenshot once the window has drawn what the last step changed. */
async function shot(session, name) {
  await new Promise((resolve) => setTimeout(resolve, 300));
  writeFileSync(join(artifacts, name), Buffer.from(await session.screenshot(), 'base64'));
}

const UI_TIMEOUT_MS = 20000;
const NORMAL = { width: 1280, height: 820 };
const MINIMUM = { width: 1040, height: 720 };
const PAGES = ['chat', 'channels', 'tasks', 'skills', 'statistics', 'logs', 'settings'];

let app;
let session;
const { click, find } = elementHelpers(() => app, UI_TIMEOUT_MS);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function invoke(name, args) {
  return invokeIn(app, name, args);
}

async function resize({ width, height }) {
  await session.call('POST', '/window/rect', { width, height });
  await waitFor(`a ${width} px wide page`, async () => {
    const inner = await session.execute('return window.innerWidth;');
    return Math.abs(inner - width) <= 24 ? inner : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

/** Reloads the page and waits for the new document (the old one answers until it is gone). */
async function reload(condition = 'true') {
  await session.execute('window.__beforeReload = true; location.reload();');
  await waitForPage(app, 'the page after a reload', `!window.__beforeReload && ${FRAME_READY} && ${condition}`);
}

/** Waits until the rail shows as `view`. */
function railBecomes(view) {
  return waitFor(`the rail ${view}`, async () => ((await rail()) === view ? true : null), { timeoutMs: UI_TIMEOUT_MS });
}

/** Waits until the page starts right beside a rail `width` px wide (the rail's width is animated). */
function workspaceStartsAt(width) {
  return waitFor(`the page to start at ${width} px`, async () => {
    const left = await session.execute(`return document.querySelector('.workspace').getBoundingClientRect().left;`);
    return Math.abs(left - width) < 1 ? left : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
}

const rail = () => session.execute(`return document.querySelector('nav.rail').getAttribute('data-rail');`);

async function open(page) {
  await session.execute(`location.hash = arguments[0];`, [`#/${page}`]);
  await waitForPage(app, `the ${page} page`, `!!document.querySelector('.page > *') && !document.querySelector('.page .spinner')`);
  await sleep(300);
}

/** Elements wider than their page: nothing may run off the side. */
function overflow() {
  return session.execute(`const page = document.querySelector('.page');
    return {
      window: document.documentElement.scrollWidth - window.innerWidth,
      page: page.scrollWidth - page.clientWidth,
    };`);
}

before(async () => {
  app = await startApp('frame-layout');
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
  // Start from a widened rail, so folding it is the window's doing.
  const saved = await invoke('save_ui_preferences', { preferences: { railCollapsed: false, advancedNavExpanded: true, runProgressCollapsed: true } });
  assert.ok(saved.ok, saved.error);
  await reload();
});

after(() => stopApp(app));

test('the rail folds by itself at the minimum size and opens over the page on request', () =>
  withEvidence(app, async () => {
    await resize(NORMAL);
    await railBecomes('expanded');
    await resize(MINIMUM);
    await railBecomes('collapsed');
    const folded = await session.execute(`return parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--rail-width-collapsed'));`);
    await workspaceStartsAt(folded);

    await click('[data-testid=nav-rail-toggle]');
    assert.equal(await rail(), 'overlay');
    await waitFor('the full rail over the page', async () => {
      const width = await session.execute(`return document.querySelector('nav.rail').getBoundingClientRect().width;`);
      return width > folded + 100 ? width : null;
    }, { timeoutMs: UI_TIMEOUT_MS });
    const left = await session.execute(`return document.querySelector('.workspace').getBoundingClientRect().left;`);
    assert.ok(Math.abs(left - folded) < 1, `the page keeps its place under the opened rail (starts at ${left} px)`);
    await click('nav.rail a[href="#/tasks"]');
    await railBecomes('collapsed');
    const stored = await invoke('get_ui_preferences', {});
    assert.equal(stored.value.railCollapsed, false, 'folding for a small window is not stored');

    await open('chat');
    const input = await waitFor('the composer', () => session.execute(`const n = document.querySelector('[data-testid=chat-input]');
      return n ? n.getBoundingClientRect().width : null;`), { timeoutMs: UI_TIMEOUT_MS });
    assert.ok(input >= 420, `the composer is ${input} px wide at the minimum size`);
    await resize(NORMAL);
    await railBecomes('expanded');
  }));

test('the advanced group follows its stored flag, from the rail and from Settings', () =>
  withEvidence(app, async () => {
    await find('nav.rail a[href="#/logs"]');
    await click('[data-testid=nav-advanced-toggle]');
    await waitFor('the group to fold', async () => !(await session.execute(`return !!document.querySelector('nav.rail a[href="#/logs"]');`)) || null, {
      timeoutMs: UI_TIMEOUT_MS,
    });
    assert.equal((await invoke('get_ui_preferences', {})).value.advancedNavExpanded, false);
    await reload();
    assert.equal(await session.execute(`return !!document.querySelector('nav.rail a[href="#/logs"]');`), false, 'still folded after a reload');

    await open('settings');
    await find('#settings-layout-advancedNavExpanded');
    assert.equal(await session.execute(`return document.querySelector('#settings-layout-advancedNavExpanded').getAttribute('aria-checked');`), 'false');
    await click('#settings-layout-advancedNavExpanded');
    await find('nav.rail a[href="#/logs"]');
    assert.equal((await invoke('get_ui_preferences', {})).value.advancedNavExpanded, true);
  }));

test('an error notice stays clear of the composer and goes on navigation', () =>
  withEvidence(app, async () => {
    // A Feishu channel without credentials cannot be switched on: the page says why in a notice.
    const saved = await invoke('save_channel', {
      input: { channelType: 'feishu', name: 'Feishu', enabled: false, defaultAgentId: null, syncExistingSessions: false, configJson: '{}' },
    });
    assert.ok(saved.ok, saved.error);
    await resize(MINIMUM);
    await open('channels');
    await click('[data-channel-type=feishu] button[role=switch]');
    const notice = await waitFor('the error notice', () => session.execute(`const n = document.querySelector('.toast-error');
      return n ? n.getBoundingClientRect().toJSON() : null;`), { timeoutMs: UI_TIMEOUT_MS });
    const height = await session.execute('return window.innerHeight;');
    assert.ok(notice.bottom < height / 2, `the notice sits at the top (bottom ${notice.bottom} of ${height})`);
    await shot(session, 'frame-error-notice.png');

    await click('nav.rail a[href="#/chat"]');
    await waitFor('the notice to go', async () => !(await session.execute(`return !!document.querySelector('.toast-error');`)) || null, {
      timeoutMs: UI_TIMEOUT_MS,
    });
    await resize(NORMAL);
  }));

test('every page fits both sizes in both languages and themes', () =>
  withEvidence(app, async () => {
    const problems = [];
    for (const theme of ['light', 'dark']) {
      for (const language of ['en', 'zh-CN']) {
        const saved = await invoke('save_ui_language', { language, resolvedLanguage: language });
        assert.ok(saved.ok, saved.error);
        await session.execute(`localStorage.setItem('veltrin.theme', arguments[0]);`, [theme]);
        await reload(`document.documentElement.dataset.theme === ${JSON.stringify(theme)}`);
        for (const size of [NORMAL, MINIMUM]) {
          await resize(size);
          for (const page of PAGES) {
            await open(page);
            const over = await overflow();
            if (over.window > 0 || over.page > 1) problems.push(`${page} ${size.width}px ${language} ${theme}: ${JSON.stringify(over)}`);
            const name = `frame-${page}-${size.width}-${language}-${theme}.png`;
            await shot(session, name);
          }
        }
      }
    }
    assert.deepEqual(problems, []);
  }));
