// End to end: the page's web process is killed, and then each new one is
// killed again as soon as it appears, while WebKit is still starting it (the
// moment WebKit itself used to end the whole program for). The program keeps
// running, and once a start is let through the page comes back by itself.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRAME_READY, artifacts, childrenOf, descendants, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 30000;
/** The name the kernel gives the engine's page process (cut to 15 characters). */
const WEB_PROCESS = 'WebKitWebProces';
const BACK_LINE = 'the page is back after its web process ended, and is told so';
const GUARD_LINE = 'a web process ended while it was being started';
const log = join(artifacts, 'web-process-start-death-driver-and-app.log');

let app;
let program;
let logStart = 0;
const logged = () => readFileSync(log, 'utf8').slice(logStart);

const alive = (pid) => existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');

before(async () => {
  logStart = existsSync(log) ? readFileSync(log, 'utf8').length : 0;
  app = await startApp('web-process-start-death');
  await waitForPage(app, 'the page', FRAME_READY);
  [program] = childrenOf(app.driver.child.pid, 'veltrin');
  assert.ok(program, 'the program runs under the driver');
});

after(async () => {
  await stopApp(app).catch(() => app?.driver?.stop());
});

test('web processes killed while they start: the program runs on and the page comes back', () => withEvidence(app, async () => {
  const settled = new Set(descendants(program).map((process) => process.pid));
  const web = descendants(program).filter((process) => process.comm === WEB_PROCESS);
  assert.ok(web.length > 0, 'no web process found under the program');
  for (const { pid } of web) process.kill(pid, 'SIGKILL');
  const started = Date.now();

  // Each process the restart starts (the sandbox's launcher first, then the
  // web process inside it) dies the moment it is seen, twice: both within
  // 3 s of the start they belong to.
  let starts = 0;
  let seenAt = 0;
  while (starts < 2 && Date.now() - started < UI_TIMEOUT_MS) {
    const fresh = descendants(program).filter((process) => !settled.has(process.pid));
    if (fresh.length > 0) {
      for (const { pid } of fresh) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // gone already
        }
        settled.add(pid);
      }
      starts += 1;
      seenAt = Date.now();
      // The next start comes from the program's own reload, not from this one.
      await new Promise((resolve) => setTimeout(resolve, 200));
      for (const { pid } of descendants(program)) settled.add(pid);
      continue;
    }
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.equal(starts, 2, 'the program started no new web process after the kill');
  console.log(`two starts killed; the last ${seenAt - started} ms after the first kill`);

  // The program outlives them, and the start it is let make brings the page back.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  assert.ok(alive(program), `the program ended; its log:\n${logged().slice(-4000)}`);
  await waitFor('the page to come back', () => logged().includes(BACK_LINE) || null, { timeoutMs: UI_TIMEOUT_MS });
  assert.ok(alive(program), 'the program ended after the page came back');
  console.log(logged().includes(GUARD_LINE) ? 'a start died before WebKit knew its process' : 'every kill came after WebKit knew its process');
}));
