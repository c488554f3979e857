// What every end-to-end file does around its steps: the real binary started
// by the driver in a fresh home folder (so a run never sees the user's data),
// the page's command bridge, element helpers with one time-out, a provider
// stand-in on the loopback interface, and a screenshot with the page's text
// left beside the driver log when a step fails.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Driver, waitFor } from './webdriver.mjs';

export const binary = process.env.VELTRIN_BINARY;
/**
 * The program's test-only override of its webhook port. Every start here
 * gets a port of its own, so a test's callbacks reach the program under test
 * and never another instance running on the machine (which holds the fixed
 * port 18765).
 */
export const WEBHOOK_PORT_ENV = 'VELTRIN_TEST_WEBHOOK_PORT';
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

/** A TCP port on 127.0.0.1 that nothing listened on a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createNetServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * Starts the application for one test file. `name` tags the home folder and
 * the artifacts; `env(home)` may add variables (it sees the home folder, so
 * it can place files there first). The app's webhook server listens on a
 * port of its own: `app.webhook` is its origin ("http://127.0.0.1:<port>").
 */
export async function startApp(name, { env = () => ({}) } = {}) {
  assert.ok(binary, 'VELTRIN_BINARY names the application under test');
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), `veltrin-e2e-${name}-`));
  const fullEnv = appEnvironment(home, { [WEBHOOK_PORT_ENV]: String(await freePort()), ...env(home) });
  const webhookPort = Number(fullEnv[WEBHOOK_PORT_ENV]);
  const app = { name, home, driver: null, session: null, webhookPort, webhook: `http://127.0.0.1:${webhookPort}` };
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
    /**
     * Opens the conversation `id` from the list in view; answers what its
     * composer holds once it is the one open and, with `expected`, once it
     * holds that (the stored text is read as the conversation opens, so it
     * may come a moment later; after `settleMs` what it holds is answered
     * all the same).
     */
    openConversation: async (id, expected = '', settleMs = 3000) => {
      await session().clickWhenReady(`[data-session-id="${id}"]`, { timeoutMs });
      const composer = () => session().execute(`
        const item = document.querySelector('[data-session-id="' + arguments[0] + '"]');
        const input = document.querySelector('[data-testid=chat-input]');
        return item && item.getAttribute('aria-current') === 'true' && input ? { value: input.value } : null;`, [id]);
      await waitFor(`the conversation ${id} open`, composer, { timeoutMs });
      await waitFor(`the composer of ${id} to hold its text`,
        async () => ((await composer())?.value === expected ? true : null), { timeoutMs: settleMs }).catch(() => null);
      return composer();
    },
  };
}

/**
 * The end of the driver's and the program's log, on the test's own error
 * output: when the window went away (a crash, a sanitizer's report) the cause
 * is there, and a CI run shows only what the test printed.
 */
function printLogTail(app, lines = 80) {
  try {
    const log = readFileSync(join(artifacts, `${app.name}-driver-and-app.log`), 'utf8').split('\n');
    process.stderr.write(`--- the last ${lines} lines of ${app.name}-driver-and-app.log ---\n${log.slice(-lines).join('\n')}\n---\n`);
  } catch {
    // no log was written
  }
}

/** Runs the steps; on failure keeps a screenshot and the page's text, prints the log's end, then rethrows. */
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
    printLogTail(app);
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

/** The process ids whose parent is `parent` and whose name is `name`. */
export function childrenOf(parent, name) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === parent && comm === name) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

/** Every live process below `root` (pid and name), found through /proc. */
export function descendants(root) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (rest[0] === 'Z') continue;
      parents.set(Number(entry), { ppid: Number(rest[1]), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const queue = [root];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [pid, { ppid, comm }] of parents) {
      if (ppid !== parent) continue;
      found.push({ pid, comm });
      queue.push(pid);
    }
  }
  return found;
}

/** The first database file below `root` (the data folder), or null. */
export function findDatabase(root) {
  for (const entry of readdirSync(root, { withFileTypes: true })) {
    const path = join(root, entry.name);
    if (entry.isDirectory()) {
      const found = findDatabase(path);
      if (found) return found;
    } else if (entry.name.endsWith('.db')) {
      return path;
    }
  }
  return null;
}

/** One query through the sqlite3 program, read-only; its output trimmed. */
export function sql(database, query) {
  return execFileSync('sqlite3', ['-readonly', '-cmd', '.timeout 5000', database, query], { encoding: 'utf8' }).trim();
}

const runProgram = promisify(execFile);

/** The ids of the display's visible windows (xdotool answers 1 when there are none). */
async function visibleWindows() {
  try {
    const { stdout } = await runProgram('xdotool', ['search', '--onlyvisible', '--name', '.*']);
    return new Set(stdout.split('\n').filter(Boolean));
  } catch (error) {
    if (error.code === 'ENOENT') throw new Error('xdotool is needed to answer native file dialogs (scripts/install-deps.sh installs it)');
    if (error.code === 1) return new Set();
    throw error;
  }
}

/** Width times height of a window; 0 when it went away meanwhile. */
async function windowArea(id) {
  try {
    const { stdout } = await runProgram('xdotool', ['getwindowgeometry', '--shell', id]);
    const size = Object.fromEntries(stdout.split('\n').filter(Boolean).map((line) => line.split('=')));
    return Number(size.WIDTH) * Number(size.HEIGHT);
  } catch {
    return 0;
  }
}

/**
 * Answers a native open or folder dialog as a user would: `open()` makes the
 * page show it (a click), then `path` is typed into the dialog's location
 * field and confirmed. The dialog is the window that was not there before.
 * `whileOpen()`, when given, runs once the dialog is up, before it is answered.
 */
export async function answerFileDialog(open, path, { timeoutMs = BOOT_TIMEOUT_MS, whileOpen } = {}) {
  const before = await visibleWindows();
  await open();
  // GTK maps a 1x1 helper window beside the dialog: the dialog is the larger one.
  const dialog = await waitFor('the native file dialog', async () => {
    for (const id of await visibleWindows()) {
      if (!before.has(id) && (await windowArea(id)) > 1) return id;
    }
    return null;
  }, { timeoutMs });
  const deadline = Date.now() + timeoutMs;
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const stillOpen = async () => (await visibleWindows()).has(dialog);
  if (whileOpen) await whileOpen();
  // A loaded machine may drop or garble a typed key, and the dialog ignores
  // Return until it has looked the path up: type the path again, slower,
  // until the dialog takes it.
  await pause(300);
  for (let attempt = 0; Date.now() < deadline; attempt += 1) {
    if (!(await stillOpen())) return;
    // Without a window manager only an explicit focus sends the keys to the dialog.
    await runProgram('xdotool', ['windowfocus', '--sync', dialog]);
    await runProgram('xdotool', ['key', '--clearmodifiers', 'ctrl+l', 'ctrl+a', 'BackSpace']);
    await runProgram('xdotool', ['type', '--delay', String(15 + 30 * attempt), path]);
    for (let press = 0; press < 4; press += 1) {
      await pause(500);
      if (!(await stillOpen())) return;
      await runProgram('xdotool', ['key', 'Return']);
    }
  }
  throw new Error(`the file dialog did not take ${path} within ${timeoutMs} ms`);
}

/**
 * A new empty folder for files a test picks in a native dialog, with a short
 * lower-case path of its own: the dialog completes what is typed against the
 * names beside it, and a long path among many look-alike test folders gives
 * it time to complete into the wrong one. The caller removes it.
 */
export function dialogFolder() {
  const folder = join(tmpdir(), `vk-${randomBytes(5).toString('hex')}`);
  mkdirSync(folder);
  return folder;
}

/**
 * Keeps a screenshot of the window as <artifacts>/<name>.png, once the page
 * has painted what it shows now (a loaded machine paints late).
 */
export async function saveScreenshot(app, name) {
  await app.session.executeAsync(`const done = arguments[0];
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 250)));`);
  writeFileSync(join(artifacts, `${name}.png`), Buffer.from(await app.session.screenshot(), 'base64'));
}

/**
 * A recording `xdg-open` in a folder of its own: returns the folder to put
 * first on PATH and a function that lists the addresses it was asked to open.
 */
export function recordingOpener(home) {
  const bin = join(home, 'opener-bin');
  const log = join(home, 'opened.log');
  mkdirSync(bin, { recursive: true });
  const script = join(bin, 'xdg-open');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  return { bin, opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []) };
}

/**
 * Sets the interface language ("en" or "zh") and theme ("light" or "dark"),
 * then reloads the page so everything is drawn in them.
 */
export async function setLook(app, { language, theme }) {
  const tag = language === 'zh' ? 'zh-CN' : 'en';
  const saved = await invoke(app, 'save_ui_language', { language: tag, resolvedLanguage: tag });
  assert.ok(saved.ok, `save_ui_language failed: ${saved.error}`);
  await app.session.execute('localStorage.setItem("veltrin.theme", arguments[0]); location.reload();', [theme]);
  await waitForPage(app, `the page in ${language} and ${theme}`, `${FRAME_READY} &&
    document.documentElement.dataset.theme === ${JSON.stringify(theme)} &&
    document.documentElement.lang.startsWith(${JSON.stringify(language)})`);
}

/** Resizes the window (through the driver) to the given outer size. */
export async function setWindowSize(app, width, height) {
  await app.session.call('POST', '/window/rect', { width, height });
}

/**
 * An OpenAI-compatible provider on the loopback interface that streams
 * `reply` to every streamed chat request and answers anything else with a
 * short JSON reply. Every request is kept in `received` with its parsed body.
 */
export async function startReplyingProvider(reply) {
  const received = [];
  const server = await listenOnLoopback((request, body, response) => {
    let parsed = {};
    try {
      parsed = body ? JSON.parse(body) : {};
    } catch {
      parsed = { unparsed: body };
    }
    received.push({ url: request.url, headers: request.headers, body: parsed });
    if (parsed.stream !== true) {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
      return;
    }
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    for (const payload of [
      { choices: [{ index: 0, delta: { role: 'assistant' } }] },
      { choices: [{ index: 0, delta: { content: reply } }] },
      { choices: [], usage: { prompt_tokens: 10, completion_tokens: 3, total_tokens: 13 } },
    ]) response.write(`data: ${JSON.stringify(payload)}\n\n`);
    response.end('data: [DONE]\n\n');
  });
  return { server, received, baseUrl: `http://127.0.0.1:${server.address().port}/v1` };
}

/** The system message of every chat request the provider received, in order. */
export function systemPrompts(received) {
  return received
    .filter((request) => request.url.endsWith('/chat/completions'))
    .map((request) => (request.body.messages ?? []).find((message) => message.role === 'system')?.content ?? '');
}
