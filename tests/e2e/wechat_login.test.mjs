// End to end: a user sets up the personal-WeChat channel in its editor, signs
// in by the QR code the page draws, and the program starts the channel's
// worker with the token of the login. The WeChat service is a small stand-in
// of this test on 127.0.0.1 that hands out a code, reports the scan as the
// test moves it along, and answers the worker's polls.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, artifacts, elementHelpers, invoke as invokeIn, listenOnLoopback, startApp, stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

/** Saves a screenshot once the window has drawn what the last step changed. */
async function shot(session, name) {
  await new Promise((resolve) => setTimeout(resolve, 300));
  writeFileSync(join(artifacts, name), Buffer.from(await session.screenshot(), 'base64'));
}

const UI_TIMEOUT_MS = 20000;
const QR_TOKEN = 'qr-e2e-1';
const QR_CONTENT = 'https://login.example.invalid/qr?code=e2e-1';
const BOT_TOKEN = 'tok-e2e-0123456789';
const ACCOUNT = 'e2e-bot@im.wechat';

let app;
let session;
let service;
// What the phone has done so far: the status requests answer by it.
let scan = 'wait';
const received = [];
const { click, type, textOf, attributeOf } = elementHelpers(() => app, UI_TIMEOUT_MS);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function json(response, value) {
  response.writeHead(200, { 'content-type': 'application/json' });
  response.end(JSON.stringify(value));
}

function startService() {
  return listenOnLoopback(async (request, body, response) => {
    received.push({ method: request.method, url: request.url, headers: request.headers, body, at: Date.now() });
    const url = new URL(request.url, 'http://service');
    if (url.pathname === '/ilink/bot/get_bot_qrcode') {
      json(response, { qrcode: QR_TOKEN, qrcode_img_content: QR_CONTENT });
      return;
    }
    if (url.pathname === '/ilink/bot/get_qrcode_status') {
      // A real service holds the question a while before it answers.
      await sleep(300);
      if (url.searchParams.get('qrcode') !== QR_TOKEN) json(response, { status: 'expired' });
      else if (scan === 'confirmed') json(response, { status: 'confirmed', bot_token: BOT_TOKEN, ilink_bot_id: ACCOUNT });
      else json(response, { status: scan });
      return;
    }
    if (url.pathname === '/ilink/bot/getupdates') {
      json(response, { ret: 0, msgs: [], get_updates_buf: 'cursor-1', longpolling_timeout_ms: 500 });
      return;
    }
    response.writeHead(404);
    response.end();
  });
}

function invoke(name, args) {
  return invokeIn(app, name, args);
}

const polls = () => received.filter((r) => r.url.startsWith('/ilink/bot/getupdates'));

async function wechatChannel() {
  const listed = await invoke('list_channels', {});
  assert.ok(listed.ok, listed.error);
  return listed.value.find((c) => c.channelType === 'wechat_personal') ?? null;
}

before(async () => {
  service = await startService();
  app = await startApp('wechat-login');
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  // Switching the channel off stops its worker, which would otherwise outlive the window.
  if (app) {
    const channel = await wechatChannel().catch(() => null);
    if (channel) await invoke('toggle_channel', { channelId: channel.id, enabled: false });
    await sleep(1500);
  }
  await stopApp(app);
  if (service) service.close();
});

test('personal WeChat signs in from the channel editor by QR code and its worker starts with the login', () =>
  withEvidence(app, signIn));

async function signIn() {
  const port = service.address().port;
  await click('a[href="#/channels"]');
  await click('[data-channel-type=wechat_personal] [data-testid=channel-edit]');
  await type('[data-testid=channel-credential-apiBaseUrl]', `http://127.0.0.1:${port}`);
  await click('#channel-enabled');
  assert.equal(await attributeOf('#channel-enabled', 'aria-checked'), 'true');

  // The button saves the channel first, then shows the code the service handed out.
  await click('[data-testid=wechat-login-start]');
  const shown = await waitFor('the QR code', () => attributeOf('[data-testid=wechat-qr]', 'data-content'), { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(shown, QR_CONTENT, 'the code encodes the content the service gave, not its token');
  assert.ok(await session.execute(`return document.querySelectorAll('[data-testid=wechat-qr] path').length === 1 &&
    document.querySelector('[data-testid=wechat-qr] path').getAttribute('d').length > 200;`), 'the code is drawn');
  assert.equal(await attributeOf('[data-testid=wechat-login-status]', 'data-status'), 'waiting');
  const saved = await wechatChannel();
  assert.ok(saved && saved.enabled, 'the channel was saved, enabled, before the login began');
  await shot(session, 'wechat-login-qr.png');

  scan = 'scaned';
  await waitFor('the scanned state', async () => (await attributeOf('[data-testid=wechat-login-status]', 'data-status')) === 'scanned' || null, {
    timeoutMs: UI_TIMEOUT_MS,
  });
  assert.match(await textOf('[data-testid=wechat-login-status]'), /Scanned\. Confirm authorization/);

  scan = 'confirmed';
  await waitFor('the signed-in account', async () => ((await textOf('[data-testid=wechat-login-account]')) ?? '').includes(ACCOUNT) || null, {
    timeoutMs: UI_TIMEOUT_MS,
  });
  const statusAsked = received.filter((r) => r.url.startsWith('/ilink/bot/get_qrcode_status'));
  assert.ok(statusAsked.every((r) => r.url.includes(`qrcode=${QR_TOKEN}`)), 'every status question names the code');

  // The program stored the login and restarted the worker, which now polls with the token.
  const poll = await waitFor('the worker polling the service', () => polls()[0] ?? null, { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(poll.method, 'POST');
  assert.equal(poll.headers.authorization, `Bearer ${BOT_TOKEN}`);
  const connected = await wechatChannel();
  assert.equal(connected.status, 'connected');
  const credentials = JSON.parse(connected.configJson).credentials;
  assert.equal(credentials.accountName, ACCOUNT);
  assert.notEqual(credentials.botToken, BOT_TOKEN, 'the token reaches the page only masked');
  await shot(session, 'wechat-login-signed-in.png');

  // Saving the editor afterwards keeps the login the program stored while it was open.
  await click('[data-testid=channel-save]');
  await waitFor('the editor to close', async () => !(await session.execute(`return !!document.querySelector('[data-testid=wechat-login]');`)) || null, {
    timeoutMs: UI_TIMEOUT_MS,
  });
  const resaved = JSON.parse((await wechatChannel()).configJson).credentials;
  assert.equal(resaved.botToken, credentials.botToken);
  assert.equal(resaved.accountName, ACCOUNT);
  const before = polls().length;
  await waitFor('the restarted worker polling again', () => (polls().length > before ? true : null), { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(polls().at(-1).headers.authorization, `Bearer ${BOT_TOKEN}`);
  assert.match(await textOf('[data-channel-type=wechat_personal] .list-sub'), /Ready|Connected/);
}
