// End to end: forms say what is wrong before anything is sent. The provider
// editor marks the fields at fault (and clears a mark as soon as the field
// changes), and a connection that cannot be made is explained in words with
// the program's own text behind "Details", in view where Test connection was
// pressed, at the smallest window size too; the task editor refuses an
// interval shorter than the scheduler keeps.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import {
  FRAME_READY, artifacts, elementHelpers, invoke as invokeIn, setWindowSize, startApp, stopApp, waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

/** Saves a screenshot once the window has drawn what the last step changed. */
async function shot(session, name) {
  await new Promise((resolve) => setTimeout(resolve, 300));
  writeFileSync(join(artifacts, name), Buffer.from(await session.screenshot(), 'base64'));
}

const UI_TIMEOUT_MS = 20000;
const MINIMUM = { width: 1040, height: 720 };

let app;
let session;
const { click, type, textOf, attributeOf } = elementHelpers(() => app, UI_TIMEOUT_MS);

function invoke(name, args) {
  return invokeIn(app, name, args);
}

/** A loopback port that nothing listens on (taken, then released). */
function closedPort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const marked = () =>
  session.execute(`return [...document.querySelectorAll('[data-testid=provider-editor] .field-error input')].map((n) => n.getAttribute('data-testid'));`);

before(async () => {
  app = await startApp('forms');
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(() => stopApp(app));

test('the provider form marks what is wrong and explains a failed connection', () =>
  withEvidence(app, async () => {
    const before = await invoke('list_model_providers', {});
    // The smallest window, where the form is taller than its dialog.
    await setWindowSize(app, MINIMUM.width, MINIMUM.height);
    await click('a[href="#/settings"]');
    // The sections above the button are still filling in when it first
    // shows, so a click can land where it was a moment before: click again
    // until the editor is open.
    await waitFor('the provider editor', async () => {
      if (await session.execute(`return !!document.querySelector('[data-testid=provider-base-url]');`)) return true;
      await click('[data-testid=provider-add]');
      return false;
    }, { timeoutMs: UI_TIMEOUT_MS, intervalMs: 1500 });
    await type('[data-testid=provider-base-url]', 'api.example.com/v1');
    await type('[data-testid=provider-temperature]', '3');
    await click('[data-testid=provider-save]');
    assert.deepEqual(await marked(), ['provider-name', 'provider-base-url', 'provider-temperature']);
    assert.equal(await session.execute('return document.activeElement.getAttribute("data-testid");'), 'provider-name', 'the first field at fault takes the focus');
    const after = await invoke('list_model_providers', {});
    assert.equal(after.value.length, before.value.length, 'nothing was saved');
    await shot(session, 'forms-provider-marked.png');

    await type('[data-testid=provider-name]', 'Nowhere');
    assert.deepEqual(await marked(), ['provider-base-url', 'provider-temperature'], 'a changed field loses its mark');

    // A test needs the key and the model too; an address where nothing listens is explained.
    const port = await closedPort();
    await type('[data-testid=provider-base-url]', `http://127.0.0.1:${port}/v1`);
    await type('[data-testid=provider-temperature]', '0.5');
    await click('[data-testid=provider-test]');
    assert.deepEqual(await marked(), ['provider-key', 'provider-model']);
    await type('[data-testid=provider-key]', 'sk-e2e-forms');
    await type('[data-testid=provider-model]', 'e2e-model');
    await click('[data-testid=provider-test]');
    const state = await waitFor('the failed test', async () => {
      const value = await attributeOf('[data-testid=provider-test-outcome]', 'data-state');
      return value === 'failed' || value === 'ok' ? value : null;
    }, { timeoutMs: UI_TIMEOUT_MS });
    assert.equal(state, 'failed');
    // The outcome's headline shows inside the dialog's scrolled area, right
    // above the button that was pressed.
    const placed = await session.execute(`
      const title = document.querySelector('[data-testid=provider-test-outcome] .outcome-title').getBoundingClientRect();
      const area = document.querySelector('dialog[open] .dialog-content').getBoundingClientRect();
      const scrolled = document.querySelector('dialog[open] .dialog-content');
      return { inView: title.top >= area.top - 1 && title.bottom <= area.bottom + 1 && title.bottom <= innerHeight,
               overflows: scrolled.scrollHeight > scrolled.clientHeight };`);
    assert.ok(placed.overflows, 'at this size the form is taller than its dialog (else this proves nothing)');
    assert.ok(placed.inView, 'the outcome of the test is below the fold');
    assert.match(await textOf('[data-testid=provider-test-outcome-explained]'), /Nothing accepts connections at this address/);
    const details = await session.execute(`const d = document.querySelector('[data-testid=provider-test-outcome] details');
      return { open: d.open, text: d.querySelector('pre').textContent };`);
    assert.equal(details.open, false, 'the program\'s own text waits behind Details');
    assert.match(details.text, new RegExp(`error sending request to http://127\\.0\\.0\\.1:${port}/v1/chat/completions`));
    await session.execute(`document.querySelector('[data-testid=provider-test-outcome] details summary').click();`);
    await shot(session, 'forms-provider-explained.png');
    // The form holds edits: closing it asks first, and the edits are dropped.
    await session.execute(`document.querySelector('dialog[open] .dialog-header button').click();`);
    await click('dialog[open][data-testid=discard-confirm] [data-testid=confirm-ok]');
    await waitFor('the editor to close', async () => !(await session.execute(`return !!document.querySelector('dialog[open]');`)) || null, { timeoutMs: UI_TIMEOUT_MS });
  }));

test('the task editor refuses an interval shorter than five minutes', () =>
  withEvidence(app, async () => {
    await click('a[href="#/tasks"]');
    await click('[data-testid=task-new]');
    await type('[data-testid=task-name]', 'Too often');
    await type('[data-testid=task-prompt]', 'Say hello');
    await session.execute(`const s = document.querySelector('[data-testid=task-trigger-type]');
      s.value = 'interval'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
    await type('[data-testid=task-every]', '3');
    await waitFor('the interval refused', async () => (await attributeOf('[data-testid=task-save]', 'disabled')) !== null || null, { timeoutMs: UI_TIMEOUT_MS });
    assert.match(await textOf('[data-testid=task-trigger]'), /The shortest interval is 5 minutes/);
    await shot(session, 'forms-task-interval.png');

    await type('[data-testid=task-every]', '5');
    await waitFor('the interval accepted', async () => (await attributeOf('[data-testid=task-save]', 'disabled')) === null || null, { timeoutMs: UI_TIMEOUT_MS });
  }));
