// End to end: how the program ends and how it refuses to start twice.
// Closing the window or a SIGTERM/SIGINT stops the channel workers, and a
// worker never inherits the program's sockets or files; a second start on
// the same data folder hands over to the first; a start that cannot use its
// data folder says so in a window.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { FRAME_READY, appEnvironment, binary, childrenOf, invoke, startApp, waitForPage, withEvidence } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const WORKER_TIMEOUT_MS = 20000;
const EXIT_TIMEOUT_MS = 15000;
// The sanitizer build alone takes a few seconds to start on a busy machine.
const WINDOW_TIMEOUT_MS = 60000;

let app;
let home;
let seenDir;

/**
 * A stand-in for node on the program's PATH: the channel worker it is asked
 * to run records its process id and the descriptors it inherited, then
 * waits. (`ls` runs as the shell's child and lists the shell's descriptors.)
 */
function installFakeNode(bin, seen) {
  mkdirSync(bin, { recursive: true });
  mkdirSync(seen, { recursive: true });
  const script = join(bin, 'node');
  writeFileSync(script, `#!/bin/sh\nls -l /proc/$$/fd > '${seen}/'$$.fds 2>&1\nexec sleep 600\n`);
  chmodSync(script, 0o755);
}

function env(extra = {}) {
  return appEnvironment(home, { PATH: `${join(home, 'bin')}:${process.env.PATH}`, ...extra });
}

/** Process ids of the workers started so far, oldest first. */
function workers() {
  return readdirSync(seenDir).filter((f) => f.endsWith('.fds')).map((f) => Number(f.slice(0, -4)));
}

function inherited(pid) {
  return readFileSync(join(seenDir, `${pid}.fds`), 'utf8');
}

function processState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  } catch {
    return null;
  }
}

const isGone = (pid) => [null, 'Z', 'X'].includes(processState(pid));

function ask(program, args) {
  return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
}

/** The display's windows of this title as `xwininfo -tree` lists them, or why it could not list them. */
function windowsNamed(title) {
  try {
    return ask('xwininfo', ['-root', '-tree']).split('\n').filter((line) => line.includes(`"${title}"`))
      .map((line) => line.trim());
  } catch (error) {
    return [`(xwininfo failed: ${error.message})`];
  }
}

/**
 * Whether the display shows a dialog with this title. The main window has
 * the same title and may still be shown when the failure is printed, and
 * GTK keeps unmapped helpers of that name.
 */
function viewableDialogNamed(title) {
  return windowsNamed(title).some((line) => {
    const id = line.split(/\s+/)[0];
    try {
      return /Map State: IsViewable/.test(ask('xwininfo', ['-id', id]))
        && /_NET_WM_WINDOW_TYPE_DIALOG/.test(ask('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE']));
    } catch {
      return false;  // gone between the listing and this question
    }
  });
}

/** Starts the binary itself (no WebDriver) and collects what it prints. */
function launch(extra = {}) {
  const child = spawn(binary, [], { env: env(extra), stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

async function exitOf(child, what) {
  const outcome = await Promise.race([child.exited, sleep(EXIT_TIMEOUT_MS).then(() => null)]);
  assert.ok(outcome, `${what} did not end within ${EXIT_TIMEOUT_MS} ms:\n${child.output}`);
  return outcome;
}

async function newWorker(before, what) {
  return waitFor(what, () => workers().find((pid) => !before.includes(pid)) || null, { timeoutMs: WORKER_TIMEOUT_MS });
}

function assertInheritedNothing(pid) {
  const listing = inherited(pid);
  assert.doesNotMatch(listing, /socket:/, `the worker inherited a socket:\n${listing}`);
  assert.ok(!listing.includes(join(home, 'data')), `the worker inherited a file of the data folder:\n${listing}`);
}

before(async () => {
  app = await startApp('clean_exit', {
    env: (h) => {
      installFakeNode(join(h, 'bin'), join(h, 'seen'));
      return { PATH: `${join(h, 'bin')}:${process.env.PATH}` };
    },
  });
  home = app.home;
  seenDir = join(home, 'seen');
  await waitForPage(app, 'the page to draw its frame', FRAME_READY);
});

after(async () => {
  for (const pid of existsSync(seenDir) ? workers() : []) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // stopped, as it should be
    }
  }
  if (app?.driver) await app.driver.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('the end of the program', () => {
  test('closing the window stops the channel worker, which inherited nothing', () => withEvidence(app, async () => {
    const saved = await invoke(app, 'save_channel', { input: {
      channelType: 'wechat_personal', name: 'WeChat', enabled: true,
      configJson: JSON.stringify({ credentials: { botToken: 'e2e-token' } }),
    } });
    assert.ok(saved.ok, saved.error);
    const worker = await newWorker([], 'the personal-WeChat worker to start');
    assertInheritedNothing(worker);
    const [program] = childrenOf(app.driver.child.pid, 'veltrin');
    assert.ok(program, 'the program runs under the driver');

    // The driver may answer with an error once its browser is gone.
    await app.session.call('DELETE', '/window').catch(() => null);
    await waitFor('the program to end', () => isGone(program), { timeoutMs: EXIT_TIMEOUT_MS });
    assert.ok(isGone(worker), `the worker ${worker} outlived the program (state ${processState(worker)})`);
    await app.session.delete();
    await app.driver.stop();
    app.driver = null;
  }));

  for (const signal of ['SIGTERM', 'SIGINT']) {
    test(`${signal} stops the channel worker too`, async () => {
      const before = workers();
      const program = launch();
      // The enabled channel is started by the start-up job.
      const worker = await newWorker(before, `the worker to start again:\n${program.output}`);
      assertInheritedNothing(worker);
      program.kill(signal);
      const outcome = await exitOf(program, `the program after ${signal}`);
      assert.deepEqual(outcome, { code: 0, signal: null }, program.output);
      assert.ok(isGone(worker), `the worker ${worker} outlived the program`);
    });
  }
});

describe('one program per data folder', () => {
  test('a second start shows the first one\'s window and ends', async () => {
    const first = launch({ VELTRIN_BOOT_TRACE: '1' });
    try {
      await waitFor('the first start to boot', () => first.output.includes('boot-ready received'),
        { timeoutMs: WORKER_TIMEOUT_MS });
      const second = launch();
      const outcome = await exitOf(second, 'the second start');
      assert.deepEqual(outcome, { code: 0, signal: null }, second.output);
      assert.match(second.output, /already running/);
      await waitFor('the first to hear of it', () => first.output.includes('handed over'), { timeoutMs: 5000 });
      assert.equal(first.exitCode, null, 'the first start ended');
    } finally {
      first.kill('SIGTERM');
      await exitOf(first, 'the first start');
    }
  });
});

describe('a start that cannot use its data folder', () => {
  const cases = [
    ['a file stands where the data folder should be', (root) => writeFileSync(root, 'not a folder'), /Not a directory/],
    ['the database cannot be opened', (root) => {
      const [identifier] = readdirSync(join(home, 'data'));
      mkdirSync(join(root, identifier, 'veltrin.db'), { recursive: true });
    }, /Failed to setup app/],
  ];
  for (const [what, prepare, reason] of cases) {
    test(`shows why in a window when ${what}`, async () => {
      const root = join(home, `broken-${cases.findIndex((c) => c[0] === what)}`);
      prepare(root);
      const program = launch({ XDG_DATA_HOME: root });
      try {
        // The failure is printed before the dialog opens, but its output may
        // reach us later. A program that ends, or a dialog that never comes,
        // fails with what the program printed and the windows the display had.
        const ended = () => program.exitCode !== null || program.signalCode !== null;
        const seen = await waitFor(`the failure printed (${reason}) and a dialog`,
          () => (ended() ? 'ended' : reason.test(program.output) && viewableDialogNamed('Veltrin')),
          { timeoutMs: WINDOW_TIMEOUT_MS })
          .catch((error) => {
            throw new Error(`${error.message}\nwindows: ${windowsNamed('Veltrin').join('\n')}\noutput:\n${program.output}`);
          });
        assert.notEqual(seen, 'ended',
          `the program ended without waiting for the user (${program.exitCode ?? program.signalCode}):\n${program.output}`);
      } finally {
        program.kill('SIGKILL');
        await program.exited;
      }
    });
  }
});
