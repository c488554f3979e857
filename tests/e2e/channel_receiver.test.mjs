// End to end: the SaleSmartly receiver address ends in the channel's webhook
// secret. The Channels page shows it with the secret left out until the user
// asks for the full address, and hides it again on request. Screenshots of
// the shown address are kept for both languages and themes, at the normal
// and the minimum window size.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FRAME_READY, elementHelpers, invoke, saveScreenshot, setLook, setWindowSize, startApp, stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 15000;
const SECRET = 'e2e-receiver-secret-42';
let app;
const receiver = () => `${app.webhook}/channels/salesmartly`;
const { click, textOf } = elementHelpers(() => app, UI_TIMEOUT_MS);

before(async () => {
  app = await startApp('channel_receiver');
  await waitForPage(app, 'the page to boot', FRAME_READY);
  const saved = await invoke(app, 'save_channel', {
    input: {
      channelType: 'salesmartly',
      name: 'SaleSmartly',
      enabled: false,
      defaultAgentId: null,
      configJson: JSON.stringify({ accessToken: 'e2e-access-token', webhookSecret: SECRET }),
    },
  });
  assert.ok(saved.ok, `save_channel failed: ${saved.error}`);
});

after(async () => {
  await stopApp(app);
});

const looks = [
  { language: 'en', theme: 'light', width: 1280, height: 820, show: 'Show full address', hide: 'Hide secret' },
  { language: 'zh', theme: 'dark', width: 1040, height: 720, show: '显示完整地址', hide: '隐藏密钥' },
  { language: 'en', theme: 'dark', width: 1040, height: 720, show: 'Show full address', hide: 'Hide secret' },
  { language: 'zh', theme: 'light', width: 1280, height: 820, show: '显示完整地址', hide: '隐藏密钥' },
];

for (const look of looks) {
  test(`the full receiver address is shown on request (${look.language}, ${look.theme}, ${look.width}x${look.height})`, () =>
    withEvidence(app, async () => {
      const session = app.session;
      await setLook(app, look);
      await setWindowSize(app, look.width, look.height);
      // Asked again until it holds: the page may still be settling on the
      // page it opened with when the first ask comes.
      await waitFor('the SaleSmartly receiver row', () =>
        session.execute(`if (location.hash !== '#/channels') location.hash = '#/channels';
          const node = document.querySelector('[data-testid=salesmartly-receiver]');
          if (node) node.scrollIntoView({ block: 'center' }); return !!node;`), { timeoutMs: UI_TIMEOUT_MS });

      assert.equal(await textOf('[data-testid=salesmartly-receiver]'), `${receiver()}/<secret>`);
      assert.ok(!(await session.execute('return document.body.innerText;')).includes(SECRET), 'no secret before the user asks');
      assert.equal((await textOf('[data-testid=salesmartly-receiver-toggle]')).trim(), look.show);

      await click('[data-testid=salesmartly-receiver-toggle]');
      await waitFor('the full address', async () =>
        (await textOf('[data-testid=salesmartly-receiver]')) === `${receiver()}/${SECRET}` || null, { timeoutMs: UI_TIMEOUT_MS });
      assert.equal((await textOf('[data-testid=salesmartly-receiver-toggle]')).trim(), look.hide);
      await saveScreenshot(app, `channel-receiver-${look.language}-${look.theme}-${look.width}`);

      await click('[data-testid=salesmartly-receiver-toggle]');
      await waitFor('the secret hidden again', async () =>
        (await textOf('[data-testid=salesmartly-receiver]')) === `${receiver()}/<secret>` || null, { timeoutMs: UI_TIMEOUT_MS });
    }));
}
