// The window while a provider streams without end: a reply is sent through
// the page's bridge to a provider (bench/endless_stream_provider.mjs) that
// never finishes, and every SAMPLE_MS the page calls list_sessions and the
// bench reads the program's memory and CPU time. Reports each sample and how
// the send ended (its answer, the stored reply's length and whether it was
// marked incomplete). Run through bench/endless_stream.sh.
//
//   VELTRIN_BINARY=<veltrin binary> node bench/endless_stream.mjs
// Environment: MODE (endless | hugeline), SECONDS (90), SAMPLE_MS (3000),
// MAX_MB (2000: the run stops once the main process holds more, so a
// program that grows without bound does not take the machine with it),
// PIECE_BYTES, LINE_MB (passed to the provider), SHOW (set: the conversation
// is open on the page, so the reply is drawn as it streams).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { invoke, startApp, stopApp, waitForPage, FRAME_READY } from '../tests/e2e/app_under_test.mjs';
import { appTree, treeMemory } from './process_memory.mjs';

const binary = process.env.VELTRIN_BINARY;
const MAX_MB = Number(process.env.MAX_MB || 2000);
const SECONDS = Number(process.env.SECONDS || 90);
const SAMPLE_MS = Number(process.env.SAMPLE_MS || 3000);
/** A read that takes longer than this counts as unanswered. */
const READ_LIMIT_MS = 120000;
const here = dirname(fileURLToPath(import.meta.url));

function startProvider() {
  const child = spawn(process.execPath, [join(here, 'endless_stream_provider.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const said = [];
  const port = new Promise((resolve) => lines.on('line', (line) => {
    said.push(line);
    if (line.startsWith('port ')) resolve(Number(line.slice(5)));
  }));
  return { child, port, said };
}

/** CPU seconds (user + system) of one process; 0 once it is gone. */
function cpuSeconds(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return 0;
  }
}

/**
 * Calls list_sessions in the page; its time in ms, or null when no answer
 * came within READ_LIMIT_MS (or the driver gave up on the window first).
 */
async function timedRead(app) {
  const started = Date.now();
  const answered = await Promise.race([
    invoke(app, 'list_sessions', {}).then((r) => r.ok, () => null),
    // unref: a read that answered must not keep the bench alive.
    new Promise((resolve) => setTimeout(() => resolve(null), READ_LIMIT_MS).unref()),
  ]);
  return answered === null ? null : Date.now() - started;
}

const provider = startProvider();
const port = await provider.port;
const app = await startApp('endless-stream');
const dataHome = join(app.home, 'data');
try {
  await waitForPage(app, 'the page to draw its frame', FRAME_READY);
  const added = await invoke(app, 'create_model_provider', {
    input: { name: 'Endless', baseUrl: `http://127.0.0.1:${port}/v1`, apiKey: 'sk-bench', model: 'bench', temperature: 0.3, isDefault: true },
  });
  if (!added.ok) throw new Error(added.error);
  const agents = await invoke(app, 'list_agents', {});
  const created = await invoke(app, 'create_session', { agentId: agents.value[0].id, title: 'Endless' });
  const sessionId = created.value.id;
  if (process.env.SHOW) {
    // The conversation open on the page, so the reply is drawn as it comes.
    await app.session.execute('location.reload();');
    await waitForPage(app, 'the page to draw its frame again', FRAME_READY);
    await app.session.clickWhenReady(`[data-session-id="${sessionId}"]`, { timeoutMs: 20000 });
  }
  const tree = appTree(dataHome, binary);
  const main = tree[0];
  const web = tree.find((p) => /^WebKitWebProc/.test(p.comm));
  const before = treeMemory(dataHome, binary);
  const cpuBefore = cpuSeconds(main.pid);
  const webCpuBefore = web ? cpuSeconds(web.pid) : 0;
  console.log(`mode ${process.env.MODE || 'endless'}; before: main ${before.main.toFixed(0)} MB, web ${before.web.toFixed(0)} MB`);

  // The send runs in the page; its outcome is read back at the end.
  await app.session.execute(`
    window.__benchSend = null;
    window.veltrin.invoke('send_message', { sessionId: arguments[0], content: 'Write forever', requestId: 'request_bench_endless' })
      .then(() => { window.__benchSend = { ok: true, at: performance.now() }; },
            (e) => { window.__benchSend = { ok: false, error: String(e && e.message || e), at: performance.now() }; });
  `, [sessionId]);
  const started = Date.now();
  const at = () => ((Date.now() - started) / 1000).toFixed(0).padStart(4);
  // Memory and CPU go on being sampled while a read waits for its answer.
  let tooLarge = false;
  console.log('   s   main MB   web MB   main CPU s   web CPU s');
  const sampler = setInterval(() => {
    const memory = treeMemory(dataHome, binary);
    const webCpu = web ? (cpuSeconds(web.pid) - webCpuBefore).toFixed(1) : '-';
    console.log(`${at()}   ${memory.main.toFixed(0).padStart(7)}   ${memory.web.toFixed(0).padStart(6)}   ${(cpuSeconds(main.pid) - cpuBefore).toFixed(1).padStart(10)}   ${webCpu.padStart(9)}`);
    if (memory.main > MAX_MB) tooLarge = true;
  }, SAMPLE_MS);
  let ended = null;
  while (Date.now() - started < SECONDS * 1000 && !tooLarge) {
    await new Promise((resolve) => setTimeout(resolve, SAMPLE_MS));
    if (process.env.PROBE) {
      const probeStart = Date.now();
      const probed = await app.session.execute('return 1;').catch((e) => String(e));
      console.log(`${at()}   page script: ${probed === 1 ? `${Date.now() - probeStart} ms` : probed}`);
    }
    const asked = at();
    const ms = await timedRead(app);
    console.log(`${asked}   list_sessions: ${ms === null ? 'no answer' : `${ms} ms`}`);
    if (ms === null) break;
    ended = await app.session.execute('return window.__benchSend;').catch(() => null);
    if (ended) {
      console.log(`${at()}   send answered: ${ended.ok ? 'ok' : ended.error}`);
      break;
    }
  }
  // The window has the whole kept reply to draw once the send is answered;
  // it should go on answering then too.
  for (let i = 0; ended && i < 3; i++) {
    await new Promise((resolve) => setTimeout(resolve, SAMPLE_MS));
    const asked = at();
    const ms = await timedRead(app);
    console.log(`${asked}   list_sessions after the end: ${ms === null ? 'no answer' : `${ms} ms`}`);
  }
  clearInterval(sampler);
  if (tooLarge) console.log(`stopped: the main process holds more than ${MAX_MB} MB`);
  const listing = Date.now();
  const stored = await invoke(app, 'list_messages', { sessionId }).catch((e) => ({ ok: false, error: String(e) }));
  console.log(`list_messages (through the automation session): ${Date.now() - listing} ms`);
  if (stored.ok) {
    for (const message of stored.value) {
      const steps = (message.runSteps || []).filter((step) => step.status === 'error').map((step) => `${step.label} (${step.detail})`);
      const shown = message.content.length <= 400 ? ` "${message.content}"` : '';
      console.log(`stored ${message.role}: ${message.content.length} characters${shown}${steps.length ? `, failed steps: ${steps.join(', ')}` : ''}`);
    }
  } else {
    console.log(`list_messages failed: ${stored.error}`);
  }
  console.log(`provider: ${provider.said.filter((line) => !line.startsWith('port')).join('; ')}`);
} finally {
  const stopping = Date.now();
  await stopApp(app);
  console.log(`stopping the program: ${Date.now() - stopping} ms`);
  provider.child.stdin.end();
}
