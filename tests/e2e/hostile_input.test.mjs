// End to end: JSON nested far too deeply, built in the page as a command's
// argument and left in a skill folder before start, gets a clear answer and
// never takes the program down.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRAME_READY, invoke, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';

const DEPTH = 100000;
// The skill scan runs a little after start; this is well past it.
const AFTER_SKILL_SCAN_MS = 6000;

let app;
let startedAt;

function placeDeepSkill(home) {
  const folder = join(home, 'data', 'app.veltrin.desktop', 'skills', 'deep');
  mkdirSync(folder, { recursive: true });
  const schema = '{"a":'.repeat(DEPTH) + '1' + '}'.repeat(DEPTH);
  writeFileSync(join(folder, 'skill.json'),
    `{"id":"deep","name":"deep_skill","description":"d","version":"1.0.0","handlerType":"command",` +
    `"entry":"run.js","runtime":"node","permissionLevel":"safe","parametersSchema":${schema}}`);
  writeFileSync(join(folder, 'run.js'), 'console.log("ok")\n');
  return {};
}

before(async () => {
  startedAt = Date.now();
  app = await startApp('hostile_input', { env: placeDeepSkill });
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  await stopApp(app);
});

test('a command argument nested 100 000 deep is answered with an error', () =>
  withEvidence(app, async () => {
    const answer = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      let deep = 1;
      for (let i = 0; i < ${DEPTH}; i += 1) deep = [deep];
      window.veltrin.invoke('save_channel', { input: { name: 'x', config: deep } }).then(
        (value) => done({ ok: true, value }),
        (error) => done({ ok: false, error: typeof error === 'string' ? error : String((error && error.message) || error) }));
    `);
    assert.equal(answer.ok, false);
    assert.ok(answer.error.length > 0, 'the error says something');
    const listed = await invoke(app, 'list_agents', {});
    assert.equal(listed.ok, true, listed.error);
  }));

test('a skill folder holding such a manifest leaves the program running', () =>
  withEvidence(app, async () => {
    const left = AFTER_SKILL_SCAN_MS - (Date.now() - startedAt);
    if (left > 0) await new Promise((resolve) => setTimeout(resolve, left));
    const listed = await invoke(app, 'list_skills', {});
    assert.equal(listed.ok, true, listed.error);
    assert.ok(!listed.value.some((skill) => skill.id === 'deep'), 'the refused skill is not listed');
  }));
