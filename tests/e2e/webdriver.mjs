// A small W3C WebDriver client for the end-to-end suite: starts
// WebKitWebDriver in its own process group, opens a session whose browser is
// the real veltrin binary, and kills the whole group at the end. Every wait
// is bounded.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { openSync, closeSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

export const DRIVER_START_TIMEOUT_MS = 15000;
export const REQUEST_TIMEOUT_MS = 60000;
export const UI_TIMEOUT_MS = 10000;

// A box still read-only (the composer until its stored draft is in) answers
// "invalid element state": the page is not ready yet, as for the others.
const RETRIED_ERRORS = new Set(['element not interactable', 'stale element reference', 'element click intercepted', 'invalid element state']);

async function untilInteractable(what, action, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await action();
    } catch (error) {
      if (!RETRIED_ERRORS.has(error.webdriver?.error) || Date.now() > deadline) {
        throw new Error(`${what} failed: ${error.message}`, { cause: error });
      }
    }
    await sleep(100);
  }
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, probe, { timeoutMs = 10000, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(intervalMs);
  }
}

export class Driver {
  constructor(child, port) {
    this.child = child;
    this.base = `http://127.0.0.1:${port}`;
  }

  /// Starts WebKitWebDriver; `env` is what the launched application inherits.
  static async start({ program = 'WebKitWebDriver', env, logFile }) {
    const port = await freePort();
    const log = openSync(logFile, 'a');
    const child = spawn(program, [`--port=${port}`, '--host=127.0.0.1'], {
      env, detached: true, stdio: ['ignore', log, log],
    });
    closeSync(log);
    const driver = new Driver(child, port);
    await waitFor('the WebDriver to listen', async () => {
      const status = await driver.request('GET', '/status');
      return status.ready === true || status.ready === undefined;
    }, { timeoutMs: DRIVER_START_TIMEOUT_MS });
    return driver;
  }

  async request(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
    });
    const payload = await response.json();
    if (!response.ok) {
      const error = new Error(`${method} ${path}: ${payload.value?.error}: ${payload.value?.message}`);
      error.webdriver = payload.value;
      throw error;
    }
    return payload.value;
  }

  async newSession(binary, args = []) {
    const value = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: { browserName: 'veltrin', 'webkitgtk:browserOptions': { binary, args } },
      },
    });
    return new Session(this, value.sessionId);
  }

  /// Kills the driver and everything it started (the application and its
  /// WebKit processes stay in the driver's process group).
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await Promise.race([exited, sleep(5000)]);
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  call(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }

  execute(script, args = []) {
    return this.call('POST', '/execute/sync', { script, args });
  }

  /// Runs `script` as an async script: its last argument is the callback.
  executeAsync(script, args = []) {
    return this.call('POST', '/execute/async', { script, args });
  }

  async findCss(selector) {
    const found = await this.call('POST', '/element', { using: 'css selector', value: selector });
    return Object.values(found)[0];
  }

  click(elementId) {
    return this.call('POST', `/element/${elementId}/click`, {});
  }

  /// The element that `selector` names, waiting until the page has one.
  find(selector, { timeoutMs = UI_TIMEOUT_MS } = {}) {
    return waitFor(`an element ${selector}`, async () => {
      const found = await this.execute('return !!document.querySelector(arguments[0]);', [selector]);
      return found ? this.findCss(selector) : null;
    }, { timeoutMs });
  }

  /// Clicks the element once it exists and can take the click. A loaded
  /// machine may still be animating a dialog open when the element appears,
  /// so "not interactable" and "stale" answers are retried until the deadline.
  clickWhenReady(selector, { timeoutMs = UI_TIMEOUT_MS } = {}) {
    return untilInteractable(`a click on ${selector}`, async () => {
      await this.click(await this.find(selector, { timeoutMs }));
    }, timeoutMs);
  }

  /// Replaces the text of an input once it can take keys.
  typeWhenReady(selector, text, { timeoutMs = UI_TIMEOUT_MS } = {}) {
    return untilInteractable(`typing into ${selector}`, async () => {
      const element = await this.find(selector, { timeoutMs });
      await this.call('POST', `/element/${element}/clear`, {});
      await this.call('POST', `/element/${element}/value`, { text });
    }, timeoutMs);
  }

  /// A left click with Control held, through the actions API.
  async ctrlClick(elementId) {
    const element = { 'element-6066-11e4-a52e-4f735466cecf': elementId };
    await this.call('POST', '/actions', {
      actions: [
        { type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: '\uE009' }, { type: 'pause' }, { type: 'pause' }, { type: 'keyUp', value: '\uE009' }] },
        { type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
          { type: 'pointerMove', origin: element, x: 0, y: 0 },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerUp', button: 0 },
          { type: 'pause' },
        ] },
      ],
    });
    await this.call('DELETE', '/actions');
  }

  url() {
    return this.call('GET', '/url');
  }

  windowRect() {
    return this.call('GET', '/window/rect');
  }

  screenshot() {
    return this.call('GET', '/screenshot');
  }

  async delete() {
    try {
      await this.call('DELETE', '');
    } catch {
      // the application may already be gone
    }
  }
}
