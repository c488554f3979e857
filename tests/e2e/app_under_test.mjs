// What every end-to-end file does around its steps: the real binary started
// by the driver in a fresh home folder (so a run never sees the user's data),
// the page's command bridge, element helpers with one time-out, a provider
// stand-in on the loopback interface, and a screenshot with the page's text
// left beside the driver log when a step fails.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';

export const binary = process.env.VELTRIN_BINARY;
export const artifacts = process.env.VELTRIN_E2E_ARTIFACTS || join(tmpdir(), 'veltrin-e2e-artifacts');
export const BOOT_TIMEOUT_MS = 20000;

/** A page expression that holds once the frame has drawn its first page. */
export const FRAME_READY = `document.readyState === 'complete' &&
  typeof (window.veltrin && window.veltrin.invoke) === 'function' && !!document.querySelector('.page')`;

/**
 * The environment the application runs with: its data, cache and settings in
 * `home`, English, no release host; `extra` adds or replaces variables.
 */
export function appEnvironment(home, extra = {}) {
  return {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    LANG: 'C.UTF-8',
    LC_ALL: '',
    LC_MESSAGES: '',
    NO_AT_BRIDGE: '1',
    // No release host is asked for updates during a test run.
    VELTRIN_UPDATE_MANIFEST_URL: '',
    VELTRIN_RELEASE_BASE_URL: '',
    ...extra,
  };
}

/**
 * Starts the application for one test file. `name` tags the home folder and
 * the artifacts; `env(home)` may add variables (it sees the home folder, so
 * it can place files there first).
 */
export async function startApp(name, { env = () => ({}) } = {}) {
  assert.ok(binary, 'VELTRIN_BINARY names the application under test');
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), `veltrin-e2e-${name}-`));
  const fullEnv = appEnvironment(home, env(home));
  const app = { name, home, driver: null, session: null };
  try {
    app.driver = await Driver.start({ env: fullEnv, logFile: join(artifacts, `${name}-driver-and-app.log`) });
    app.session = await app.driver.newSession(binary);
  } catch (error) {
    await stopApp(app);
    throw error;
  }
  return app;
}

export async function stopApp(app) {
  if (!app) return;
  if (app.session) await app.session.delete();
  if (app.driver) await app.driver.stop();
  if (app.home) rmSync(app.home, { recursive: true, force: true });
}

/** Waits until the page expression `condition` is true. */
export function waitForPage(app, what, condition, { timeoutMs = BOOT_TIMEOUT_MS } = {}) {
  return waitFor(what, async () => (await app.session.execute(`return ${condition};`)) || null, { timeoutMs });
}

/** Calls a command through the page's own bridge; never throws. */
export function invoke(app, name, args) {
  return app.session.executeAsync(`
    const [name, args, done] = arguments;
    window.veltrin.invoke(name, args).then(
      (value) => done({ ok: true, value }),
      (error) => done({ ok: false, error: typeof error === 'string' ? error : String(error && error.message || error) }));
  `, [name, args]);
}

/**
 * Element helpers for a file whose app starts later: `appOf` is called at
 * each step, so the helpers can be made at module level.
 */
export function elementHelpers(appOf, timeoutMs) {
  const session = () => appOf().session;
  const read = (selector, expression, extra = []) =>
    session().execute(`const node = document.querySelector(arguments[0]); return node ? ${expression} : null;`, [selector, ...extra]);
  return {
    find: (selector) => session().find(selector, { timeoutMs }),
    click: (selector) => session().clickWhenReady(selector, { timeoutMs }),
    type: (selector, text) => session().typeWhenReady(selector, text, { timeoutMs }),
    textOf: (selector) => read(selector, 'node.textContent'),
    valueOf: (selector) => read(selector, 'node.value'),
    attributeOf: (selector, name) => read(selector, 'node.getAttribute(arguments[1])', [name]),
  };
}

/** Runs the steps; on failure keeps a screenshot and the page's text, then rethrows. */
export async function withEvidence(app, steps) {
  try {
    await steps();
  } catch (error) {
    try {
      writeFileSync(join(artifacts, `${app.name}-failure.png`), Buffer.from(await app.session.screenshot(), 'base64'));
      writeFileSync(join(artifacts, `${app.name}-failure.txt`), await app.session.execute('return document.body.innerText;'));
    } catch {
      // the window may be gone; the driver log remains
    }
    throw error;
  }
}

/**
 * An HTTP server on 127.0.0.1 with an ephemeral port. `answer(request, body,
 * response)` runs once the whole body has arrived.
 */
export function listenOnLoopback(answer) {
  return new Promise((resolve) => {
    const server = createServer((request, response) => {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => answer(request, body, response));
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}
