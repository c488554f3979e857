// End to end: a SIGTERM leaves no child of the program behind. With an MCP
// server in the middle of a test (and a grandchild of its own) and a channel
// worker running, every process group the program started is gone two
// seconds after the signal.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { FRAME_READY, invoke, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const MCP_SERVER = join(here, '..', 'fakes', 'mcp_server.mjs');
/** The bound the program promises: SIGTERM, a grace, SIGKILL, all within it. */
const GONE_WITHIN_MS = 2000;

let app;

/** One /proc entry: its parent, process group and state; null once gone. */
function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    const comm = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
    return { pid: Number(pid), comm, state: fields[0], parent: Number(fields[1]), group: Number(fields[2]) };
  } catch {
    return null;
  }
}

function allProcesses() {
  return readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).map(stat).filter(Boolean);
}

/** Every process below `root`, at any depth. */
function descendants(root) {
  const all = allProcesses();
  const found = [];
  let frontier = [root];
  while (frontier.length > 0) {
    const next = all.filter((p) => frontier.includes(p.parent));
    found.push(...next);
    frontier = next.map((p) => p.pid);
  }
  return found;
}

before(async () => {
  app = await startApp('end_stops_children', {
    env: (home) => {
      // The channel worker's "node": a stand-in that keeps a child of its own.
      const bin = join(home, 'bin');
      mkdirSync(bin, { recursive: true });
      writeFileSync(join(bin, 'node'), '#!/bin/sh\nsleep 600 &\nwait\n');
      chmodSync(join(bin, 'node'), 0o755);
      return { PATH: `${bin}:${process.env.PATH}` };
    },
  });
  await waitForPage(app, 'the page to draw its frame', FRAME_READY);
});

after(async () => {
  await app?.session?.delete().catch(() => null);
  if (app) app.session = null;
  await stopApp(app);
});

test('no process group the program started outlives its SIGTERM by two seconds', () => withEvidence(app, async () => {
  const saved = await invoke(app, 'save_channel', { input: {
    channelType: 'wechat_personal', name: 'WeChat', enabled: true,
    configJson: JSON.stringify({ credentials: { botToken: 'e2e-token' } }),
  } });
  assert.ok(saved.ok, saved.error);
  const created = await invoke(app, 'create_mcp_server', { input: {
    name: 'silent', enabled: true, transport: 'stdio', command: process.execPath,
    argsJson: JSON.stringify([MCP_SERVER, JSON.stringify({ hang: ['initialize'], spawnChild: true })]),
    envJson: '', permissionLevel: 'safe',
  } });
  assert.ok(created.ok, created.error);
  // Not awaited: the server never answers, so the test runs until the end.
  await app.session.execute(`window.veltrin.invoke('test_mcp_server', { id: arguments[0] }).catch(() => null); return true;`,
    [created.value.id]);

  const driver = app.driver.child.pid;
  const program = allProcesses().find((p) => p.parent === driver && p.comm === 'veltrin');
  assert.ok(program, 'the program runs under the driver');
  const ours = new Set([program.group, stat(driver).group]);
  // The worker stand-in and the MCP server, each with its own child.
  const groups = await waitFor('the worker and the MCP server with their children', () => {
    const children = descendants(program.pid).filter((p) => !ours.has(p.group) && p.state !== 'Z');
    const bySize = new Map();
    for (const p of children) bySize.set(p.group, (bySize.get(p.group) || 0) + 1);
    const families = [...bySize].filter(([, size]) => size >= 2).map(([group]) => group);
    return families.length >= 2 ? new Set(children.map((p) => p.group)) : null;
  }, { timeoutMs: 20000 });

  process.kill(program.pid, 'SIGTERM');
  await sleep(GONE_WITHIN_MS);
  const left = allProcesses().filter((p) => groups.has(p.group) && p.state !== 'Z');
  assert.deepEqual(left.map((p) => `${p.pid} ${p.comm} (group ${p.group})`), [],
    'processes of the program\'s children outlived it');
  await waitFor('the program to end', () => (stat(program.pid) === null || stat(program.pid).state === 'Z') || null,
    { timeoutMs: 10000 });
}));
