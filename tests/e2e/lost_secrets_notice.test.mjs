// End to end: secrets are saved, the install's key file is deleted while the
// program is closed, and at the next start the window warns that they can no
// longer be opened and names each one to enter again. Screenshots of the
// warning at the normal and the minimum window size, in both languages and
// both themes, are kept in the artifacts folder.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRAME_READY, artifacts, invoke, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';

const SIZES = [
  ['normal', 1280, 820],
  ['minimum', 1040, 720],
];

let first;
let second;
let dataHome;

after(async () => {
  await stopApp(second);
  await stopApp(first);
  if (dataHome) rmSync(dataHome, { recursive: true, force: true });
});

async function saveSecrets(app) {
  const provider = await invoke(app, 'create_model_provider', {
    input: { name: 'Gateway', baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-e2e-lost-0123456789', model: 'm', temperature: 0.5, isDefault: true },
  });
  assert.ok(provider.ok, provider.error);
  const server = await invoke(app, 'create_mcp_server', {
    input: { name: 'Files', enabled: true, transport: 'stdio', command: 'node', argsJson: '[]', envJson: '{"API_TOKEN":"tok-e2e"}', permissionLevel: 'safe' },
  });
  assert.ok(server.ok, server.error);
}

async function resize(app, width, height) {
  await app.session.call('POST', '/window/rect', { width, height });
}

async function chooseLanguage(app, language) {
  await app.session.execute(`
    const select = document.querySelector('.topbar select');
    select.value = arguments[0];
    select.dispatchEvent(new Event('change', { bubbles: true }));`, [language]);
}

async function chooseTheme(app, dark) {
  await app.session.execute(`document.querySelectorAll('.topbar .segmented button')[arguments[0] ? 2 : 1].click();`, [dark]);
}

test('a deleted key file is reported at the next start with every secret to enter again', async () => {
  first = await startApp('lost-secrets-before');
  await withEvidence(first, async () => {
    await waitForPage(first, 'the page to boot', FRAME_READY);
    await saveSecrets(first);
  });
  // Keep the data folder for the second start.
  dataHome = join(first.home, 'data');
  const keptHome = first.home;
  first.home = null;
  await stopApp(first);
  first = null;

  const [identifier] = readdirSync(dataHome);
  const keyFile = join(dataHome, identifier, 'secret.key');
  assert.ok(existsSync(keyFile), 'the first start made a key file');
  rmSync(keyFile);

  second = await startApp('lost-secrets', { env: () => ({ XDG_DATA_HOME: dataHome }) });
  await withEvidence(second, async () => {
    await waitForPage(second, 'the page to boot', FRAME_READY);
    await waitForPage(second, 'the lost-secrets warning', `!!document.querySelector('.lost-secrets-notice')`);
    const items = await second.session.execute(
      `return [...document.querySelectorAll('.lost-secrets-notice li')].map((li) => li.textContent);`);
    assert.equal(items.length, 2, JSON.stringify(items));

    for (const language of ['en', 'zh-CN']) {
      await chooseLanguage(second, language);
      const expected = language === 'en' ? 'API key of the model provider “Gateway”' : '模型供应商“Gateway”的 API Key';
      // The language choice redraws the frame: wait until it has settled.
      await waitForPage(second, `the warning in ${language}`,
        `document.querySelector('.topbar select').value === ${JSON.stringify(language)} &&
         (document.querySelector('.lost-secrets-notice li') || {}).textContent === ${JSON.stringify(expected)} &&
         !document.querySelector('.page .state-loading')`);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      for (const dark of [false, true]) {
        await chooseTheme(second, dark);
        await waitForPage(second, 'the theme', `document.documentElement.dataset.theme === ${JSON.stringify(dark ? 'dark' : 'light')}`);
        for (const [size, width, height] of SIZES) {
          await resize(second, width, height);
          await new Promise((resolve) => setTimeout(resolve, 500));
          const png = Buffer.from(await second.session.screenshot(), 'base64');
          writeFileSync(join(artifacts, `lost-secrets-${language}-${dark ? 'dark' : 'light'}-${size}.png`), png);
        }
      }
    }

    // Hidden for this session when the user says so.
    await second.session.execute(`document.querySelector('.lost-secrets-notice button').click();`);
    await waitForPage(second, 'the warning hidden', `!document.querySelector('.lost-secrets-notice')`);
  });
  rmSync(keptHome, { recursive: true, force: true });
});
