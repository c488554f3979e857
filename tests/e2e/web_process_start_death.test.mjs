// End to end: the page's web process is killed, and then the starts that
// replace it are broken while WebKit is still making them. The program keeps
// running, and the page comes back by itself.
//
// Two ways a start breaks:
// - the sandbox's launcher dies after it made the sandbox's first process
//   but before it let that process go on: the process waits for ever,
//   holding the start's sockets, so WebKit neither finishes the start nor
//   hears that it ended. The program gives up on the page after a bound and
//   ends that start itself.
// - the new web process dies at once (before or after it told WebKit its
//   id): WebKit reports an ordinary end.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRAME_READY, artifacts, childrenOf, descendants, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 30000;
/** How long the program awaits a page loaded again (kRecoveredBootWait) before it ends the start. */
const BOOT_WAIT_MS = 15000;
/** The name the kernel gives the engine's page process (cut to 15 characters). */
const WEB_PROCESS = 'WebKitWebProces';
const BACK_LINE = 'the page is back after its web process ended, and is told so';
const GUARD_LINE = 'a web process ended while it was being started';
const STALL_LINE = 'its web process is taken for one whose start stalled, and ended';
const log = join(artifacts, 'web-process-start-death-driver-and-app.log');

let app;
let program;
let logStart = 0;
/** The broken start's processes this test holds stopped: no one's child once their launcher died, so ended here however the test ends. */
const held = new Set();
const logged = () => readFileSync(log, 'utf8').slice(logStart);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const alive = (pid) => existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
const argv = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {
    return [];
  }
};
const parentOf = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
};
/** The process's state letter from the kernel (T: stopped), or '' once it is gone. */
const stateOf = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2];
  } catch {
    return '';
  }
};
const kill = (pid, signal) => {
  try {
    process.kill(pid, signal);
  } catch {
    // gone already
  }
};

before(async () => {
  logStart = existsSync(log) ? readFileSync(log, 'utf8').length : 0;
  app = await startApp('web-process-start-death');
  await waitForPage(app, 'the page', FRAME_READY);
  [program] = childrenOf(app.driver.child.pid, 'veltrin');
  assert.ok(program, 'the program runs under the driver');
});

after(async () => {
  for (const pid of held) kill(pid, 'SIGKILL');
  await stopApp(app).catch(() => app?.driver?.stop());
});

test('starts broken while WebKit makes them: the program runs on and the page comes back', () => withEvidence(app, async () => {
  const web = descendants(program).filter((process) => process.comm === WEB_PROCESS);
  assert.ok(web.length > 0, 'no web process found under the program');
  // The engine's page program, as the kernel has it: each process of a start
  // names it (the sandbox's launcher as the command it runs), the program's
  // own children (its run probes) do not.
  const webProgram = argv(web[0].pid)[0];
  assert.ok(webProgram, 'the web process has no command line');
  const settled = new Set(descendants(program).map((process) => process.pid));
  const freshOfWebKit = () => descendants(program).filter(({ pid }) => !settled.has(pid) && argv(pid).includes(webProgram));
  /** The next new process WebKit starts that `pick` chooses (all others seen are left alone). */
  const next = async (what, pick, timeoutMs) => {
    const started = Date.now();
    while (Date.now() - started < timeoutMs) {
      for (const process of freshOfWebKit()) {
        if (pick(process.pid)) return process.pid;
      }
      await new Promise((resolve) => setImmediate(resolve));
    }
    assert.fail(`no ${what} within ${timeoutMs} ms; the log:\n${logged().slice(-4000)}`);
  };

  for (const { pid } of web) kill(pid, 'SIGKILL');
  const firstKill = Date.now();

  // The reload's start: its launcher (the program's own child; with the
  // engine's sandbox off there is none, and this test has nothing to show)
  // dies once it made the sandbox's first process. What it made is held, so
  // that it never goes on whether or not the launcher had let it go yet: the
  // start is left as the launcher's death at the wrong moment leaves it,
  // every time.
  const launcher = await next('sandbox launcher', (pid) => parentOf(pid) === program && argv(pid)[0] !== webProgram, UI_TIMEOUT_MS);
  await waitFor('the sandbox\'s first process', () => (descendants(launcher).length > 0 || null), { timeoutMs: 10000 });
  kill(launcher, 'SIGSTOP');
  // A held process forks no more once it has stopped (a fork it was making
  // when the signal came still completes): hold until every one has stopped
  // and no new one shows.
  const stopped = (pid) => ['T', 't', 'Z', ''].includes(stateOf(pid));
  for (;;) {
    const fresh = descendants(launcher).filter(({ pid }) => !held.has(pid));
    for (const { pid } of fresh) {
      kill(pid, 'SIGSTOP');
      held.add(pid);
    }
    if (fresh.length === 0 && [launcher, ...held].every(stopped)) break;
    await sleep(20);
  }
  kill(launcher, 'SIGKILL');
  for (const { pid } of descendants(program)) settled.add(pid);
  console.log(`the launcher died ${Date.now() - firstKill} ms after the first kill, ${held.size} process(es) of its sandbox left waiting`);

  // The start the program makes once it gave up on that one: its web process
  // dies the moment it is seen.
  const webProcess = await next('web process of a later start',
    (pid) => argv(pid)[0] === webProgram && argv(parentOf(pid))[0] !== webProgram, BOOT_WAIT_MS + UI_TIMEOUT_MS);
  kill(webProcess, 'SIGKILL');
  const lastKill = Date.now();
  console.log(`the next start's web process killed ${lastKill - firstKill} ms after the first kill`);
  assert.ok(logged().includes(STALL_LINE), 'the stalled start was not ended by the program');

  // The program outlives them, and the start it is let make brings the page back.
  await waitFor('the page to come back', () => logged().slice(logged().lastIndexOf(STALL_LINE)).includes(BACK_LINE) || null,
    { timeoutMs: UI_TIMEOUT_MS });
  console.log(`the page was back ${Date.now() - lastKill} ms after the last kill`);
  assert.ok(alive(program), `the program ended; its log:\n${logged().slice(-4000)}`);
  console.log(logged().includes(GUARD_LINE) ? 'a start died before WebKit knew its process' : 'every kill came after WebKit knew its process');
}));
