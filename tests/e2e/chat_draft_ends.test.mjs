// End to end: the composer's unsent text across the ways the program ends
// and starts. SIGTERM right after the last keystroke (what a logout sends)
// keeps the text, as the close button does. And no stored text slows a
// start: with the longest text kept, and with a far longer one an earlier
// version stored, the page answers commands as soon after its start as it
// does without either, with the text whole or a note saying what was left
// out. Past the bound the composer says what would not be kept, in both
// languages.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, childrenOf, elementHelpers, findDatabase, invoke, saveScreenshot, setLook, setWindowSize, startApp, stopApp,
  waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 20000;
const MINIMUM = { width: 1040, height: 720 };
const NORMAL = { width: 1400, height: 900 };
/** The longest unsent text kept, in characters (the program's and the page's bound). */
const KEPT_CHARS = 20000;
/** What an earlier version stored without a bound: one of 10 MB froze every start for a minute. */
const LEGACY_CHARS = 10 * 1000 * 1000;
/** Commands timed back to back once the text is in the composer. */
const PROBES = 10;

let app;
let home;
let sessionId;
const { type, openConversation: openFromList } = elementHelpers(() => app, UI_TIMEOUT_MS);
const exec = (script, args = []) => app.session.execute(script, args);

/** Whether a process has ended (a zombie waiting for its parent counts as ended). */
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return ['Z', 'X'].includes(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch {
    return true;
  }
}

/** Starts the program on the one home folder of this file. */
async function start(tag) {
  app = await startApp(`chat-draft-ends-${tag}`, {
    env: (fresh) => {
      if (!home) return {};
      rmSync(fresh, { recursive: true, force: true });
      return { XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config') };
    },
  });
  home ??= app.home;
  // The home folder outlives each start; only the last one removes it.
  app.home = null;
}

/** Ends the program with a signal, as a logout does, and waits until it is gone. */
async function endBySignal() {
  const [program] = childrenOf(app.driver.child.pid, 'veltrin');
  assert.ok(program, 'the program runs under the driver');
  process.kill(program, 'SIGTERM');
  await waitFor('the program to end', () => (ended(program) ? true : null), { timeoutMs: UI_TIMEOUT_MS });
  await app.driver.stop().catch(() => null);
  app = null;
}

/**
 * Opens the conversation from the list; answers what its composer holds once
 * it is the one open and, with `expected`, once it holds that (the stored
 * text is read as the conversation opens, so it may come a moment later).
 */
function openConversation(id, expected = '') {
  return openFromList(id, expected, 5000);
}

/**
 * Runs in the page right after a start: waits for the conversation that
 * opens first to show `expected` characters in its composer, then times
 * commands back to back. Times count from the moment the page had loaded
 * (its load event), so a page that stalls after "boot-ready" shows it,
 * and how long the web process took to start, which varies with the
 * machine's load, does not.
 */
const MEASURE_START = `
  const [sessionId, expected, probes, done] = arguments;
  const loaded = performance.getEntriesByType('navigation')[0].loadEventEnd;
  (async () => {
    const input = () => document.querySelector('[data-testid=chat-input]');
    const current = () => document.querySelector('[data-session-id="' + sessionId + '"][aria-current="true"]');
    while (!(current() && input() && input().value.length === expected)) {
      if (performance.now() - loaded > 60000) throw new Error('the composer showed ' + (input() ? input().value.length : 'nothing'));
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const shownAt = performance.now() - loaded;
    let slowest = 0;
    for (let i = 0; i < probes; i++) {
      const sent = performance.now();
      await window.veltrin.invoke('list_sessions', {});
      slowest = Math.max(slowest, performance.now() - sent);
    }
    done({ shownAt, answeredAt: performance.now() - loaded, slowest, loaded });
  })().catch((error) => done({ failure: String(error && error.message || error) }));
`;

async function measureStart(expected) {
  await waitForPage(app, 'the page after the start', FRAME_READY);
  const seen = await app.session.executeAsync(MEASURE_START, [sessionId, expected, PROBES]);
  assert.equal(seen.failure, undefined, seen.failure);
  return seen;
}

/** The program's own count of a text's characters (code points). */
const characters = (text) => [...text].length;

before(async () => {
  await start('first');
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  if (app) await stopApp(app);
  if (home) rmSync(home, { recursive: true, force: true });
});

// The evidence of a failure comes from whichever start is running then.
const current = { get session() { return app?.session; }, get name() { return app?.name ?? 'chat-draft-ends'; } };

test('SIGTERM right after typing keeps the text, and no stored text slows a start', () => withEvidence(current, async () => {
  const agents = await invoke(app, 'list_agents', {});
  assert.ok(agents.ok, agents.error);
  const created = await invoke(app, 'create_session', { agentId: agents.value[0].id, title: 'Ends and starts' });
  assert.ok(created.ok, created.error);
  sessionId = created.value.id;
  await setWindowSize(app, NORMAL.width, NORMAL.height);
  // The list shows a conversation made behind the page's back once the page loads again.
  await exec('window.__e2eBefore = true; location.reload();');
  await waitForPage(app, 'the page again', `!window.__e2eBefore && ${FRAME_READY}`);
  await waitFor('the new conversation listed', () => exec('return !!document.querySelector(arguments[0]);',
    [`[data-session-id="${sessionId}"]`]), { timeoutMs: UI_TIMEOUT_MS });
  assert.deepEqual(await openConversation(sessionId), { value: '' });

  // The last keystroke, then at once the signal a logout sends: well inside
  // the pause after which the page writes the text by itself.
  const typed = 'Typed just before the logout, 登出之前';
  await type('[data-testid=chat-input]', typed);
  await endBySignal();

  // A start without a long text: what the others are measured against.
  await start('plain');
  const plain = await measureStart(typed.length);
  assert.equal(await exec("return document.querySelector('[data-testid=chat-input]').value;"), typed,
    'the text typed right before SIGTERM is there after the next start');

  // The longest text kept, stored through the program as the page stores it.
  const longest = '长'.repeat(KEPT_CHARS / 2) + 'long'.repeat(KEPT_CHARS / 8);
  assert.equal(characters(longest), KEPT_CHARS);
  const saved = await invoke(app, 'save_composer_draft', { sessionId, content: longest });
  assert.ok(saved.ok, saved.error);
  const refused = await invoke(app, 'save_composer_draft', { sessionId, content: `${longest}!` });
  assert.equal(refused.ok, false, 'a text past the bound is refused');
  await endBySignal();
  await start('longest');
  const withLongest = await measureStart(longest.length);
  assert.equal(await exec("return document.querySelector('[data-testid=chat-input]').value;"), longest, 'the longest text kept comes back whole');
  assert.equal(await exec("return !!document.querySelector('[data-testid=chat-draft-cut], [data-testid=chat-draft-not-kept]');"), false);

  // Past the bound the composer says what would not be kept, in both languages.
  for (const { language, theme } of [{ language: 'en', theme: 'light' }, { language: 'zh', theme: 'dark' }]) {
    await setLook(app, { language, theme });
    await setWindowSize(app, NORMAL.width, NORMAL.height);
    assert.equal((await openConversation(sessionId, longest)).value, longest);
    await exec(`const input = document.querySelector('[data-testid=chat-input]');
      input.value = input.value + 'abc';
      input.dispatchEvent(new Event('input', { bubbles: true }));`);
    const note = await waitFor('the note on what is not kept', () => exec(
      "const node = document.querySelector('[data-testid=chat-draft-not-kept]'); return node ? node.textContent : null;"),
    { timeoutMs: UI_TIMEOUT_MS });
    assert.match(note, language === 'en' ? /20,000 characters: the last 3 will not be kept/ : /20,000 个字符：.*最后 3 个字符不会保留/);
    await saveScreenshot(app, `chat-draft-not-kept-${language}-${theme}`);
    await setWindowSize(app, MINIMUM.width, MINIMUM.height);
    await saveScreenshot(app, `chat-draft-not-kept-${language}-${theme}-minimum`);
  }
  await endBySignal();

  // A text an earlier version stored without a bound.
  const database = findDatabase(join(home, 'data'));
  assert.ok(database, 'the database is in the data folder');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', database,
    `INSERT OR REPLACE INTO app_settings (key, value) VALUES ('composer_draft.${sessionId}', replace(hex(zeroblob(${LEGACY_CHARS / 2})), '00', 'ab'))`]);
  await start('legacy');
  const withLegacy = await measureStart(KEPT_CHARS);
  // The interface is still in Chinese from above; then in English.
  for (const { language, theme } of [{ language: 'zh', theme: 'dark' }, { language: 'en', theme: 'light' }]) {
    if (language === 'en') await setLook(app, { language, theme });
    await setWindowSize(app, NORMAL.width, NORMAL.height);
    const cut = await waitFor('the note on what was left out', () => exec(
      "const node = document.querySelector('[data-testid=chat-draft-cut]'); return node ? node.textContent : null;"),
    { timeoutMs: UI_TIMEOUT_MS });
    assert.match(cut, language === 'en'
      ? /longer than 20,000 characters; only its first 20,000 were kept, the last 9,980,000 were not/
      : /超过了 20,000 个字符，只保留了前 20,000 个字符，最后 9,980,000 个字符没有保留/);
    await saveScreenshot(app, `chat-draft-cut-${language}-${theme}`);
    await setWindowSize(app, MINIMUM.width, MINIMUM.height);
    await saveScreenshot(app, `chat-draft-cut-${language}-${theme}-minimum`);
  }

  const line = (name, m) => `${name}: page loaded ${m.loaded.toFixed(0)} ms after it started, text shown ` +
    `${m.shownAt.toFixed(0)} ms after that, ${PROBES} commands answered by ${m.answeredAt.toFixed(0)} ms (slowest ${m.slowest.toFixed(1)} ms)`;
  console.log(line('short text', plain));
  console.log(line(`longest kept (${KEPT_CHARS} characters)`, withLongest));
  console.log(line(`stored by an earlier version (${LEGACY_CHARS} characters)`, withLegacy));
  // A frozen page answered nothing for a minute; a start under load varies
  // by a second or so either way.
  for (const [name, measured] of [['the longest text kept', withLongest], ['the earlier version\'s text', withLegacy]]) {
    assert.ok(measured.answeredAt <= plain.answeredAt * 1.5 + 1000,
      `with ${name} the page answered by ${measured.answeredAt} ms, without it by ${plain.answeredAt} ms`);
    assert.ok(measured.slowest <= Math.max(plain.slowest * 3, plain.slowest + 250),
      `with ${name} a command took ${measured.slowest} ms, without it ${plain.slowest} ms`);
  }
}));
