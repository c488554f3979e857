// End to end: a synchronous command that waits on a server which never
// answers holds back neither the page's drawing nor an asynchronous command,
// and the reads called after it answer while it still waits, in their order;
// a command with a very large argument or answer does not hold back Stop;
// and an upload its page left part way holds nothing on the next page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRAME_READY, artifacts, invoke, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

// The "server": a program that reads nothing, writes nothing and ends after
// this long, so the command fails on its own once the measurements are done.
const STALL_SECONDS = 8;
// Generous for a sanitizer build on a loaded machine; a frozen window takes
// the whole stall.
const ASYNC_LIMIT_MS = 1500;
// The argument that once kept Stop waiting 2.1 s while the window decoded it.
const BIG_ARGUMENT_MB = 17;
// Stop answers in tens of milliseconds; this bound is generous for a
// sanitizer build on a loaded machine, and far below what decoding the
// argument on the window's thread took (2.1 s on a quiet machine).
const STOP_LIMIT_MS = 1000;
// The answer that once held Stop for 2.1 s: a knowledge store holding an
// item of this size, listed as the Knowledge page lists it.
const BIG_ANSWER_MB = 30;
// Stop beside it, pressed again and again while the answer crosses over:
// tens of milliseconds where a worker parses the answer, which the page says
// in the log (checked apart); the bound is for the window's thread held by
// the answer, which took 2.1 s, and leaves room for a loaded machine's
// pauses (one press of 632 took 119 ms beside other work).
const STOP_BESIDE_ANSWER_LIMIT_MS = 500;
const PARSED_IN_A_WORKER = 'long answers are parsed in a worker';
// Stop pressed again and again while the large argument's parts are sent:
// its answer waited behind the parts coming in, up to 166 ms at a load
// average of 14.
const STOP_WHILE_SENDING_LIMIT_MS = 100;
const STOP_WHILE_SENDING_FOR_MS = 1500;
// The next page's first read once its upload was left: the wait for a part
// that never comes took ten seconds.
const READ_AFTER_LEFT_UPLOAD_LIMIT_MS = 1000;
// Storing a large item indexes all of it: a sanitizer build on a loaded
// machine took longer than a page script may run (30 s), so the tests wait
// for it from here, beside the measurements rather than inside them.
const LARGE_ITEM_STORED_LIMIT_MS = 240000;
// The longest a measuring script may run; the driver's own requests end at 60 s.
const SCRIPT_LIMIT_MS = 55000;

/** Waits until the page's `name` (set when a large command ended) holds a value, and answers it. */
function waitForEnd(name, what) {
  return waitFor(what, async () => (await app.session.execute('return window[arguments[0]] ?? null;', [name])),
    { timeoutMs: LARGE_ITEM_STORED_LIMIT_MS, intervalMs: 500 });
}

let app;

before(async () => {
  app = await startApp('never_frozen');
  await waitForPage(app, 'the page to draw its frame', FRAME_READY);
  await app.session.call('POST', '/timeouts', { script: SCRIPT_LIMIT_MS });
});

after(() => stopApp(app));

/** Runs in the page: frames drawn in `ms`, counted by requestAnimationFrame. */
const COUNT_FRAMES = `
  const countFrames = (ms) => new Promise((resolve) => {
    let frames = 0;
    const end = performance.now() + ms;
    const tick = (now) => { if (now < end) { frames++; requestAnimationFrame(tick); } else resolve(frames); };
    requestAnimationFrame(tick);
  });`;

describe('a slow synchronous command', () => {
  test('leaves drawing, asynchronous commands and reads alone', () => withEvidence(app, async () => {
    const created = await invoke(app, 'create_mcp_server', { input: {
      name: 'silent', enabled: true, transport: 'stdio', command: 'sleep', argsJson: JSON.stringify([String(STALL_SECONDS)]),
      envJson: '', permissionLevel: 'safe',
    } });
    assert.ok(created.ok, created.error);

    const seen = await app.session.executeAsync(`
      const [serverId, done] = arguments;
      ${COUNT_FRAMES}
      const order = [];
      const settle = (tag, promise) => promise.then(() => order.push(tag), () => order.push(tag));
      (async () => {
        const normalFrames = await countFrames(1000);
        const all = [
          settle('test', window.veltrin.invoke('test_mcp_server', { id: serverId })),
          settle('list', window.veltrin.invoke('list_mcp_servers', {})),
          settle('language', window.veltrin.invoke('get_ui_language', {})),
        ];
        await new Promise((resolve) => setTimeout(resolve, 300));
        // An async command whose argument error comes back from its task.
        const sent = performance.now();
        const asyncError = await window.veltrin.invoke('preview_web_crawl', { config: {} }).then(() => null, (e) => e);
        const asyncMs = performance.now() - sent;
        const stalledFrames = await countFrames(1000);
        const pendingAfterMeasuring = !order.includes('test');
        await Promise.all(all);
        done({ normalFrames, stalledFrames, asyncMs, asyncError, pendingAfterMeasuring, order });
      })().catch((error) => done({ failure: String(error && error.message || error) }));
    `, [created.value.id]);

    assert.equal(seen.failure, undefined, seen.failure);
    console.log(`frames/s ${seen.normalFrames} before, ${seen.stalledFrames} during the stall; async command ${Math.round(seen.asyncMs)} ms`);
    assert.ok(seen.pendingAfterMeasuring, 'the slow command ended before the measurements did');
    assert.equal(typeof seen.asyncError, 'string', 'the async command answered with its argument error');
    assert.ok(seen.asyncMs < ASYNC_LIMIT_MS, `the async command took ${seen.asyncMs} ms behind the slow one`);
    assert.ok(seen.stalledFrames >= Math.max(10, seen.normalFrames / 2),
      `the page drew ${seen.stalledFrames} frames in a second during the stall (${seen.normalFrames} before)`);
    // The two reads run on lanes of their own, in either order; both before the slow command ends.
    assert.equal(seen.order.at(-1), 'test', `the reads waited for the slow command: ${seen.order}`);
    assert.deepEqual([...seen.order].sort(), ['language', 'list', 'test']);
  }));
});

describe('a command with a very large argument', () => {
  test('leaves Stop answering at once', () => withEvidence(app, async () => {
    const seen = await app.session.executeAsync(`
      const [megabytes, pressFor, done] = arguments;
      (async () => {
        const content = 'word '.repeat(Math.ceil(megabytes * 1024 * 1024 / 5)) + 'end';
        // One Stop alone first, so the one measured finds its lane started.
        await window.veltrin.invoke('cancel_generation', { requestId: 'e2e-warm-up' });
        const order = window.__bigOrder = [];
        window.__bigEnded = null;
        window.veltrin.invoke('create_knowledge', { input: { title: 'Large', content, source: 'e2e' } })
          .then((item) => order.push(item && item.content.length === content.length ? 'big' : 'big, content lost'),
                (error) => order.push('big failed: ' + String(error).slice(0, 200)))
          .then(() => { window.__bigEnded = 'ended'; });
        const sent = performance.now();
        const stopMs = await window.veltrin.invoke('cancel_generation', { requestId: 'e2e-stop' })
          .then(() => { order.push('stop'); return performance.now() - sent; });
        const stops = [];
        while (window.__bigEnded === null && performance.now() - sent < pressFor) {
          const pressed = performance.now();
          await window.veltrin.invoke('cancel_generation', { requestId: 'e2e-stop' });
          stops.push(performance.now() - pressed);
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        done({ stopMs, stops });
      })().catch((error) => done({ failure: String(error && error.message || error) }));
    `, [BIG_ARGUMENT_MB, STOP_WHILE_SENDING_FOR_MS]);

    assert.equal(seen.failure, undefined, seen.failure);
    const slowest = Math.max(0, ...seen.stops);
    console.log(`Stop beside a ${BIG_ARGUMENT_MB} MB argument: ${seen.stopMs.toFixed(1)} ms; ` +
      `pressed ${seen.stops.length} times more while it was sent, slowest ${slowest.toFixed(1)} ms`);
    await waitForEnd('__bigEnded', `the ${BIG_ARGUMENT_MB} MB item stored`);
    assert.deepEqual(await app.session.execute('return window.__bigOrder;'), ['stop', 'big'],
      'Stop answered after the large command, or that one failed');
    assert.ok(seen.stopMs < STOP_LIMIT_MS, `Stop took ${seen.stopMs} ms beside the large argument`);
    assert.ok(seen.stops.length >= 3, `Stop was pressed only ${seen.stops.length} times while the argument was sent`);
    assert.ok(slowest < STOP_WHILE_SENDING_LIMIT_MS, `Stop took ${slowest} ms while the large argument was sent`);
  }));
});

describe('a command with a very large answer', () => {
  test('leaves Stop answering at once while the answer crosses over', () => withEvidence(app, async () => {
    // One item of that size alone in the store, as in the report.
    const stored = await app.session.executeAsync(`
      const [megabytes, done] = arguments;
      window.__listedStored = null;
      (async () => {
        for (const item of await window.veltrin.invoke('list_knowledge', {})) {
          await window.veltrin.invoke('delete_knowledge', { id: item.id });
        }
        const content = 'word '.repeat(Math.ceil(megabytes * 1024 * 1024 / 5)) + 'end';
        window.veltrin.invoke('create_knowledge', { input: { title: 'Listed', content, source: 'e2e' } })
          .then(() => 'stored', (error) => String(error).slice(0, 200))
          .then((end) => { window.__listedStored = end; });
        done({});
      })().catch((error) => done({ failure: String(error && error.message || error) }));
    `, [BIG_ANSWER_MB]);
    assert.equal(stored.failure, undefined, stored.failure);
    assert.equal(await waitForEnd('__listedStored', `the ${BIG_ANSWER_MB} MB item stored`), 'stored');
    const seen = await app.session.executeAsync(`
      const [megabytes, done] = arguments;
      ${COUNT_FRAMES}
      (async () => {
        // The length of the content stored above.
        const expected = Math.ceil(megabytes * 1024 * 1024 / 5) * 5 + 3;
        await window.veltrin.invoke('cancel_generation', { requestId: 'e2e-warm-up' });
        let listed = null;
        const started = performance.now();
        const list = window.veltrin.invoke('list_knowledge', {}).then((items) => { listed = items; });
        const frames = countFrames(1000);
        const stops = [];
        while (listed === null) {
          const sent = performance.now();
          await window.veltrin.invoke('cancel_generation', { requestId: 'e2e-stop' });
          stops.push(performance.now() - sent);
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        await list;
        const listMs = performance.now() - started;
        const longest = Math.max(...listed.map((item) => item.content.length));
        const listFrames = await frames;
        // The Knowledge page lists it as it opens, and draws it folded.
        const opened = performance.now();
        const pageFrames = countFrames(1000);
        location.hash = '#/knowledge/items';
        const pageStops = [];
        while (!document.querySelector('[data-testid=knowledge-item]')) {
          if (performance.now() - opened > 20000) throw new Error('the Knowledge page did not list the item');
          const sent = performance.now();
          await window.veltrin.invoke('cancel_generation', { requestId: 'e2e-stop' });
          pageStops.push(performance.now() - sent);
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        done({ stops, listMs, longest, expected, frames: listFrames, pageStops,
               pageMs: performance.now() - opened, pageFrames: await pageFrames });
      })().catch((error) => done({ failure: String(error && error.message || error) }));
    `, [BIG_ANSWER_MB]);

    assert.equal(seen.failure, undefined, seen.failure);
    const slowest = Math.max(...seen.stops);
    console.log(`Stop beside a ${BIG_ANSWER_MB} MB answer: ${seen.stops.length} presses, slowest ${slowest.toFixed(1)} ms; ` +
      `the answer took ${seen.listMs.toFixed(0)} ms; ${seen.frames} frames in its first second`);
    const pageSlowest = Math.max(0, ...seen.pageStops);
    console.log(`the Knowledge page listed it in ${seen.pageMs.toFixed(0)} ms: ${seen.pageStops.length} presses of Stop, ` +
      `slowest ${pageSlowest.toFixed(1)} ms; ${seen.pageFrames} frames in its first second`);
    assert.equal(seen.longest, seen.expected, 'the listed item came whole');
    assert.ok(seen.stops.length >= 3, `Stop was pressed only ${seen.stops.length} times while the answer came`);
    assert.ok(slowest < STOP_BESIDE_ANSWER_LIMIT_MS, `Stop took ${slowest} ms beside the large answer`);
    assert.ok(pageSlowest < STOP_BESIDE_ANSWER_LIMIT_MS, `Stop took ${pageSlowest} ms while the Knowledge page listed it`);
    // The answer was parsed away from the page's thread, not on it.
    const logged = readFileSync(join(artifacts, `${app.name}-driver-and-app.log`), 'utf8');
    assert.ok(logged.includes(PARSED_IN_A_WORKER), 'the page never said long answers are parsed in a worker');
    assert.ok(!logged.includes("long answers are parsed on the page's thread"), 'the page parsed long answers on its own thread');
  }));
});

describe('an upload its page left part way', () => {
  test('holds nothing on the next page', () => withEvidence(app, async () => {
    // As the page's bridge sends a long argument: the invoke names an
    // upload, the first part follows, and then the page is reloaded.
    await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const handler = window.webkit.messageHandlers.veltrin;
      const upload = 'e2e-left-' + Date.now();
      handler.postMessage({ kind: 'invoke', name: 'create_knowledge', upload }).catch(() => null);
      handler.postMessage({ kind: 'part', upload, last: false,
        text: '{"kind":"invoke","name":"create_knowledge","args":{"input":{"title":"Left","content":"' })
        .then(() => done(true), () => done(false));
    `);
    await app.session.execute('window.__e2eLeftPage = true; location.reload();');
    await waitForPage(app, 'the next page', "!window.__e2eLeftPage && document.readyState === 'complete' && !!window.veltrin");
    const seen = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const sent = performance.now();
      window.veltrin.invoke('list_sessions', {}).then(
        () => done({ ms: performance.now() - sent }),
        (error) => done({ failure: String(error) }));
    `);
    assert.equal(seen.failure, undefined, seen.failure);
    console.log(`the next page's first read after a left upload: ${seen.ms.toFixed(1)} ms`);
    assert.ok(seen.ms < READ_AFTER_LEFT_UPLOAD_LIMIT_MS, `the read waited ${seen.ms} ms for the left upload`);
  }));
});
