// End to end: what the page receives through the real bridge. Records keep
// the key order the program wrote them in, and the embedded assets tell
// fetch() their content types.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRAME_READY, artifacts, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

let app;
const log = join(artifacts, 'bridge_answers-driver-and-app.log');
// The log is appended to by every run: only what this run wrote counts.
let logStart = 0;
const logged = () => readFileSync(log, 'utf8').slice(logStart);

before(async () => {
  logStart = existsSync(log) ? readFileSync(log, 'utf8').length : 0;
  app = await startApp('bridge_answers');
  await waitForPage(app, 'the page to draw its frame', FRAME_READY);
});

after(() => stopApp(app));

/**
 * One command twice: through the shell's handler itself (the text the
 * program sent) and through the page's bridge (what the interface gets).
 * Everything about order is read inside the page: the driver's own transport
 * does not keep the order of keys either.
 */
function bothWays(name, args) {
  return app.session.executeAsync(`
    const [name, args, done] = arguments;
    const handler = window.webkit.messageHandlers.veltrin;
    handler.postMessage({ kind: 'invoke', name, args })
      .then((raw) => window.veltrin.invoke(name, args).then((value) =>
        done({ raw, value, seen: JSON.stringify(value), keys: value && typeof value === 'object' ? Object.keys(value) : null })))
      .catch((error) => done({ error: String(error && error.message || error) }));
  `, [name, args]);
}

describe('the bridge', () => {
  test('hands the page every record with its keys in the program\'s order', () => withEvidence(app, async () => {
    const agents = await bothWays('list_agents', {});
    assert.equal(agents.error, undefined, agents.error);
    // Text beyond ASCII crosses as the same characters (the answer is handed over as UTF-8 bytes).
    const title = 'order 顺序 — 🙂';
    const created = await bothWays('create_session', { agentId: agents.value[0].id, title });
    assert.equal(created.error, undefined, created.error);
    assert.equal(created.value.title, title);
    assert.equal(JSON.parse(created.raw).title, title);
    // The record as declared, not as some map happens to hold it.
    assert.deepEqual(created.keys,
      ['id', 'agentId', 'agentName', 'title', 'workspaceDir', 'createdAt', 'updatedAt', 'channelSource']);

    for (const [name, args] of [
      ['list_agents', {}],
      ['list_sessions', {}],
      ['get_boot_snapshot', {}],
      ['get_initial_session_payload', { sessionId: created.value.id }],
      ['get_ui_language', {}],
    ]) {
      const answer = await bothWays(name, args);
      assert.equal(answer.error, undefined, `${name}: ${answer.error}`);
      assert.equal(typeof answer.raw, 'string', `${name} did not arrive as the program's JSON text`);
      assert.equal(answer.seen, answer.raw, `${name} reached the page in another shape or order`);
    }
  }));

  test('tells fetch() the content type of each kind of asset', () => withEvidence(app, async () => {
    const types = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const script = document.querySelector('script[type="module"][src]');
      const style = document.querySelector('link[rel="stylesheet"][href]');
      const paths = ['/index.html', '/', script && script.getAttribute('src'), style && style.getAttribute('href'),
                     '/bolli/poses/manifest.json', '/app-icon.png'];
      Promise.all(paths.map((path) => path ? fetch(path).then((r) => r.headers.get('content-type')) : null))
        .then(done, (error) => done(String(error)));
    `);
    assert.deepEqual(types, ['text/html', 'text/html', 'text/javascript', 'text/css', 'application/json', 'image/png']);
  }));

  test('parses a long answer in its worker, which loads from the app\'s own address', () => withEvidence(app, async () => {
    // An item of 300 K characters is listed back in parts, which the worker parses.
    const content = `${'long answer 长回答 🙂 '.repeat(15000)}end`;
    const echoed = await app.session.executeAsync(`
      const [content, done] = arguments;
      (async () => {
        await window.veltrin.invoke('create_knowledge', { input: { title: 'Long', content, source: 'e2e' } });
        const items = await window.veltrin.invoke('list_knowledge', {});
        return items.find((item) => item.title === 'Long')?.content;
      })().then((back) => done({ same: back === content, length: back?.length ?? null }),
                (error) => done({ error: String(error) }));
    `, [content]);
    assert.equal(echoed.error, undefined, echoed.error);
    assert.equal(echoed.same, true, `the item came back as ${echoed.length} characters`);
    await waitFor('the page to say where long answers are parsed', () => /long answers are parsed/.test(logged()) || null, { timeoutMs: 10000 });
    const said = logged();
    assert.match(said, /long answers are parsed in a worker/);
    assert.doesNotMatch(said, /answerWorker[^\n]*access control checks/);
    assert.doesNotMatch(said, /long answers are parsed on the page's thread/);
  }));
});
