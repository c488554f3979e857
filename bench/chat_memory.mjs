// The window's memory over many turns: a provider stand-in answers every
// message with a reply of about 1 KB holding a code block; TURNS messages go
// through the page's own bridge (window.veltrin.invoke("send_message")) into
// one conversation, one after another, while the chat page shows another
// conversation (OPEN=0, the page's DOM stays the same) or that one (OPEN=1,
// every reply is drawn). At checkpoints, after a short rest, it reads the
// proportional set size (PSS) of the web process, the program's own process
// and the whole tree, the page's element count and the time send_message took.
// Prints a table and each figure against its value after the first 50 turns.
//
// Run through chat_memory.sh, which provides the display and the binary.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { binary, invoke, listenOnLoopback, startApp, stopApp, waitForPage, withEvidence } from '../tests/e2e/app_under_test.mjs';
import { waitFor } from '../tests/e2e/webdriver.mjs';
import { treeMemory } from './process_memory.mjs';

const TURNS = Number(process.env.TURNS || 400);
const OPEN = process.env.OPEN === '1';
const REST_MS = 3000;
const checkpoints = [...new Set([1, 50, 100, 200, 300, 400, 600, 800, 1000, TURNS].filter((n) => n <= TURNS))].sort((a, b) => a - b);

const REPLY = [
  'Here is the change, with the reasoning first and the code after it.\n\n',
  'The loop kept a reference to every item it had seen, so the list grew with each call. ',
  'Keeping only the running total is enough for what the caller reads.\n\n',
  '```typescript\nexport function total(items: number[]): number {\n  let sum = 0;\n  for (const item of items) sum += item;\n  return sum;\n}\n```\n\n',
  '- the total is the same for every input;\n- nothing is kept between calls;\n- the test of empty input still passes.\n\n',
  'Run the tests again after the change; they take about a second. ',
  'If anything still grows, the heap snapshot will name it.',
];

function sse(response, payload) {
  response.write(`data: ${typeof payload === 'string' ? payload : JSON.stringify(payload)}\n\n`);
}

const provider = await listenOnLoopback((request, body, response) => {
  const parsed = body ? JSON.parse(body) : {};
  if (parsed.stream !== true) {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
    return;
  }
  response.writeHead(200, { 'content-type': 'text/event-stream' });
  for (const piece of REPLY) sse(response, { choices: [{ index: 0, delta: { content: piece } }] });
  sse(response, { choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] });
  sse(response, '[DONE]');
  response.end();
});

const app = await startApp('bench-chat-memory', { env: () => ({ VELTRIN_EDGE_TTS_URL: 'ws://127.0.0.1:9/' }) });
try {
  await withEvidence(app, measure);
} finally {
  await stopApp(app);
  provider.close();
}

async function openSession(id, title) {
  await waitFor(`the session ${title} to open`, async () => app.session.execute(`
    const shown = document.querySelector('[data-testid=chat-open-title]');
    if (shown && shown.textContent === ${JSON.stringify(title)}) return true;
    document.querySelector('[data-session-id="${id}"]')?.click();
    return false;`), { timeoutMs: 20000 });
}

// Timed in the page, from the call to the parsed answer: handing the answer
// back through the automation session would add its own copy and its own
// time to what the page does.
function sendTimed(args) {
  return app.session.executeAsync(`
    const [args, done] = arguments;
    const started = performance.now();
    window.veltrin.invoke('send_message', args).then(
      (turn) => done({ ok: Array.isArray(turn && turn.messages), ms: Math.round(performance.now() - started), error: 'the answer holds no messages' }),
      (error) => done({ ok: false, error: typeof error === 'string' ? error : String(error && error.message || error) }));
  `, [args]);
}

async function measure() {
  await waitForPage(app, 'the chat page', `!!document.querySelector('[data-testid=chat-session-list]')`);
  const port = provider.address().port;
  const added = await invoke(app, 'create_model_provider', {
    input: { name: 'Bench', baseUrl: `http://127.0.0.1:${port}/v1`, apiKey: 'sk-bench-memory-0001', model: 'bench', temperature: 0, isDefault: true },
  });
  assert.ok(added.ok, added.error);
  const agents = await invoke(app, 'list_agents', {});
  const target = await invoke(app, 'create_session', { agentId: agents.value[0].id, title: 'Memory bench' });
  const other = await invoke(app, 'create_session', { agentId: agents.value[0].id, title: 'Elsewhere' });
  assert.ok(target.ok && other.ok);
  await app.session.execute('window.__before = true; location.reload();');
  await waitForPage(app, 'the sessions', `!window.__before && !!document.querySelector('[data-session-id="${target.value.id}"]')`);
  if (OPEN) await openSession(target.value.id, 'Memory bench');
  else await openSession(other.value.id, 'Elsewhere');

  const dataHome = join(app.home, 'data');
  const rows = [];
  const sendTimes = [];
  for (let turn = 1; turn <= TURNS; turn++) {
    const sent = await sendTimed({ sessionId: target.value.id, content: `Turn ${turn}: make the total stop growing.`, requestId: `request_bench_${turn}` });
    assert.ok(sent.ok, sent.error);
    sendTimes.push(sent.ms);
    if (!checkpoints.includes(turn)) continue;
    await new Promise((resolve) => setTimeout(resolve, REST_MS));
    const elements = await app.session.execute('return document.getElementsByTagName("*").length;');
    // The heap's collector moves the figures by tens of MB between two reads: three reads a second apart, the median of each.
    const samples = [];
    for (let i = 0; i < 3; i++) {
      if (i > 0) await new Promise((resolve) => setTimeout(resolve, 1000));
      samples.push(treeMemory(dataHome, binary));
    }
    const middle = (key) => samples.map((sample) => sample[key]).sort((a, b) => a - b)[1];
    const memory = { web: middle('web'), main: middle('main'), network: middle('network'), total: middle('total'), private: middle('private'), webPrivate: middle('webPrivate'), mainPrivate: middle('mainPrivate') };
    const recent = sendTimes.slice(-10).sort((a, b) => a - b);
    rows.push({ turn, ...memory, elements, send: recent[Math.floor(recent.length / 2)] });
  }

  const base = rows.find((row) => row.turn === 50) ?? rows[0];
  const last = rows.at(-1);
  const mb = (value) => value.toFixed(1).padStart(7);
  console.log(`${TURNS} turns through the page's bridge; the conversation is ${OPEN ? 'open' : 'not open'} (${new Date().toISOString()})`);
  console.log('  turn   web MB  main MB   net MB  tree MB  private MB (web, main)  elements  send ms (median of last 10)');
  for (const row of rows) {
    console.log(`  ${String(row.turn).padStart(4)}  ${mb(row.web)}  ${mb(row.main)}  ${mb(row.network)}  ${mb(row.total)}  ${mb(row.private)} (${mb(row.webPrivate)}, ${mb(row.mainPrivate)})  ${String(row.elements).padStart(8)}  ${String(row.send).padStart(6)}`);
  }
  const ratio = (key) => `${((last[key] / base[key] - 1) * 100).toFixed(1)}%`;
  console.log(`after ${last.turn} turns against turn ${base.turn}: web ${ratio('web')}, main ${ratio('main')}, tree ${ratio('total')}, tree private ${ratio('private')} (web ${ratio('webPrivate')}, main ${ratio('mainPrivate')}), elements ${ratio('elements')}`);
}
