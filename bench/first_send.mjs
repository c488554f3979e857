// How long the first chat message after a start takes to reach the model,
// beside a later message of the same start. A first start of the real
// binary (under WebKitWebDriver, fresh data folder) adds a model provider, a
// stand-in on the loopback interface that answers at once, and a session.
// Each run then starts the binary again on that folder and, as soon as the
// program prints that "boot-ready" reached it, the page sends a message: the
// figure is the time from the send to the stand-in's receipt of the model
// request. Once that reply is in, a second message is timed the same way.
// Run through bench/first_send.sh.
//
//   node bench/first_send.mjs <veltrin binary>
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { FRAME_READY, appEnvironment, invoke, listenOnLoopback, waitForPage } from '../tests/e2e/app_under_test.mjs';
import { Driver, waitFor } from '../tests/e2e/webdriver.mjs';

const binary = process.argv[2];
const RUNS = Number(process.env.RUNS || 7);

/** When each streamed model request arrived (wall clock, ms). */
const arrivals = [];
const model = await listenOnLoopback((request, body, response) => {
  const parsed = body ? JSON.parse(body) : {};
  if (parsed.stream !== true) {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
    return;
  }
  arrivals.push(Date.now());
  response.writeHead(200, { 'content-type': 'text/event-stream' });
  response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: 'Noted.' } }] })}\n\n`);
  response.end('data: [DONE]\n\n');
});

const home = mkdtempSync(join(tmpdir(), 'veltrin-bench-first-send-'));

/** One start of the program on the bench's data folder; `steps(app, bootReadyAt)` runs in it. */
async function withStart(label, steps) {
  const logFile = join(home, `${label}.log`);
  const driver = await Driver.start({ env: appEnvironment(home, { VELTRIN_BOOT_TRACE: '1' }), logFile });
  try {
    const session = await driver.newSession(binary);
    await session.call('POST', '/timeouts', { script: 120000 });
    const bootReadyAt = await waitFor('boot-ready', async () => {
      const found = /boot-ready received at (\d+)/.exec(readFileSync(logFile, 'utf8'));
      return found ? Number(found[1]) : null;
    }, { timeoutMs: 60000, intervalMs: 5 });
    const result = await steps({ name: label, session }, bootReadyAt);
    await session.delete();
    return result;
  } finally {
    await driver.stop();
  }
}

/** Sends one message; answers the ms from the send to the model request. */
async function timedSend(app, sessionId, content) {
  const before = arrivals.length;
  const sent = await app.session.executeAsync(`
    const [args, done] = arguments;
    const at = Date.now();
    window.veltrin.invoke('send_message', args).then(() => done({ at }), (error) => done({ at, error: String(error) }));
  `, [{ sessionId, content, requestId: `bench-${Date.now()}-${Math.random().toString(16).slice(2)}` }]);
  if (sent.error) throw new Error(`send_message failed: ${sent.error}`);
  if (arrivals.length <= before) throw new Error('the model request never arrived');
  return arrivals[before] - sent.at;
}

const sessionId = await withStart('setup', async (app) => {
  await waitForPage(app, 'the first page', FRAME_READY);
  const added = await invoke(app, 'create_model_provider', {
    input: { name: 'Stand-in', baseUrl: `http://127.0.0.1:${model.address().port}/v1`, apiKey: 'sk-bench', model: 'm', temperature: 0.3, isDefault: true },
  });
  if (!added.ok) throw new Error(added.error);
  const agents = await invoke(app, 'list_agents', {});
  const created = await invoke(app, 'create_session', { agentId: agents.value[0].id, title: 'Bench' });
  if (!created.ok) throw new Error(created.error);
  return created.value.id;
});

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const firsts = [];
const laters = [];
try {
  for (let run = 1; run <= RUNS; run++) {
    const [first, later, afterBootReady] = await withStart(`run-${run}`, async (app, bootReadyAt) => {
      const sinceBootReady = Date.now() - bootReadyAt;
      const firstMs = await timedSend(app, sessionId, `first message of start ${run}`);
      const laterMs = await timedSend(app, sessionId, `later message of start ${run}`);
      return [firstMs, laterMs, sinceBootReady];
    });
    firsts.push(first);
    laters.push(later);
    console.log(`start ${run}: sent ${afterBootReady} ms after boot-ready; first message reached the model in ${first} ms, ` +
      `a later one in ${later} ms`);
  }
  console.log(`\nover ${RUNS} starts: first message after a start: median ${median(firsts)} ms (max ${Math.max(...firsts)}); ` +
    `later message: median ${median(laters)} ms (max ${Math.max(...laters)})`);
} finally {
  model.close();
  rmSync(home, { recursive: true, force: true });
}
