// End to end: the interface and the program speak one language. On a Chinese
// machine the first start is Chinese on both sides; a user who picks English
// gets English everywhere (the page, the program's texts and its data) and
// keeps it after a reload; "follow the system" goes back to the machine's
// language. The same the other way round on an English machine.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRAME_READY, artifacts, invoke as invokeIn, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

/** Saves a screenshot once the window has drawn what the last step changed. */
async function shot(session, name) {
  await new Promise((resolve) => setTimeout(resolve, 300));
  writeFileSync(join(artifacts, name), Buffer.from(await session.screenshot(), 'base64'));
}

const UI_TIMEOUT_MS = 20000;
const CJK = /[\u3400-\u9fff]/;

const started = [];
after(async () => {
  for (const app of started) await stopApp(app);
});

async function launch(name, locale) {
  const app = await startApp(name, { env: () => ({ LANG: locale, LC_ALL: '', LC_MESSAGES: '' }) });
  started.push(app);
  await waitForPage(app, 'the page to boot', FRAME_READY);
  return app;
}

/** What both sides show: the page's language and texts, and texts the program words itself. */
async function languages(app) {
  const page = await app.session.execute(`return {
    lang: document.documentElement.lang,
    nav: [...document.querySelectorAll('.nav-link .nav-label')].map((n) => n.textContent).join(' '),
  };`);
  const refused = await invokeIn(app, 'save_model_settings', { settings: { baseUrl: '  ', apiKey: '', model: '', temperature: 0.7 } });
  assert.equal(refused.ok, false);
  const locations = await invokeIn(app, 'get_data_locations', {});
  assert.ok(locations.ok, locations.error);
  const agents = await invokeIn(app, 'list_agents', {});
  assert.ok(agents.ok, agents.error);
  return {
    page: page.lang === 'zh-CN' && CJK.test(page.nav) ? 'zh' : page.lang === 'en' && !CJK.test(page.nav) ? 'en' : `mixed ${page.lang} ${page.nav}`,
    programError: CJK.test(refused.error) ? 'zh' : 'en',
    programLabels: CJK.test(locations.value.find((l) => l.kind === 'database').label) ? 'zh' : 'en',
    // The seeded agents are shown in the interface language while unedited.
    agentNames: agents.value.some((a) => CJK.test(a.name)) ? 'zh' : 'en',
  };
}

function expectOneLanguage(seen, language, when) {
  assert.deepEqual(seen, { page: language, programError: language, programLabels: language, agentNames: language }, when);
}

/** Reloads the page and waits for the new document (the old one answers until it is gone). */
async function reload(app, condition) {
  await app.session.execute('window.__beforeReload = true; location.reload();');
  await waitForPage(app, 'the page after a reload', `!window.__beforeReload && ${FRAME_READY} && ${condition}`);
}

async function choose(app, value) {
  await app.session.execute(`const select = document.querySelector('.topbar select');
    select.value = arguments[0];
    select.dispatchEvent(new Event('change', { bubbles: true }));`, [value]);
  const lang = value === 'zh-CN' ? 'zh-CN' : value === 'en' ? 'en' : null;
  if (lang) await waitForPage(app, `the page in ${lang}`, `document.documentElement.lang === ${JSON.stringify(lang)}`);
}

/** The Settings page's own text, without the language names in the language menus. */
async function settingsText(app) {
  await app.session.execute(`location.hash = '#/settings';`);
  await waitForPage(app, 'the settings page', `!!document.querySelector('[data-testid=provider-list], .settings-page .state')`);
  return app.session.execute(`const copy = document.querySelector('.page').cloneNode(true);
    copy.querySelectorAll('select').forEach((s) => s.remove());
    return copy.innerText;`);
}

describe('one language throughout', () => {
  test('a Chinese machine starts Chinese, and an English choice is English everywhere', async () => {
    const app = await launch('language-zh', 'zh_CN.UTF-8');
    await withEvidence(app, async () => {
      // A busy machine may show the browser's guess until the program has told the page its language.
      await waitForPage(app, 'the page in Chinese', `document.documentElement.lang === 'zh-CN'`);
      expectOneLanguage(await languages(app), 'zh', 'first start on a Chinese locale');
      await shot(app.session, 'language-zh-first-start.png');

      await choose(app, 'en');
      expectOneLanguage(await languages(app), 'en', 'after choosing English');
      const text = await settingsText(app);
      assert.ok(!CJK.test(text), `the English settings page shows no Chinese: ${text.match(/.{0,30}[\u3400-\u9fff].{0,30}/)?.[0]}`);

      await reload(app, `document.documentElement.lang === 'en'`);
      expectOneLanguage(await languages(app), 'en', 'after a reload');
      await shot(app.session, 'language-en-on-zh.png');

      await choose(app, 'system');
      await waitForPage(app, 'the page back in Chinese', `document.documentElement.lang === 'zh-CN'`);
      expectOneLanguage(await languages(app), 'zh', 'after going back to the system language');
    });
  });

  test('an English machine starts English, and a Chinese choice is Chinese everywhere', async () => {
    const app = await launch('language-en', 'C.UTF-8');
    await withEvidence(app, async () => {
      await waitForPage(app, 'the page in English', `document.documentElement.lang === 'en'`);
      expectOneLanguage(await languages(app), 'en', 'first start on an English locale');

      await choose(app, 'zh-CN');
      expectOneLanguage(await languages(app), 'zh', 'after choosing Chinese');
      await reload(app, `document.documentElement.lang === 'zh-CN'`);
      expectOneLanguage(await languages(app), 'zh', 'after a reload');
      await shot(app.session, 'language-zh-on-en.png');

      await choose(app, 'system');
      await waitFor('the page back in English', async () => (await app.session.execute(`return document.documentElement.lang;`)) === 'en' || null, {
        timeoutMs: UI_TIMEOUT_MS,
      });
      expectOneLanguage(await languages(app), 'en', 'after going back to the system language');
    });
  });
});
