// A long conversation in the real window: MESSAGES stored messages (replies
// of about 1 KB with a heading, a list and a code block) are written straight
// into the database, then
//   open    the time from the click on the conversation to its newest
//           messages drawn and painted (the page asks for its newest page);
//   answer  one message is sent; the command answers with what its turn
//           stored, which the page merges into what it shows: the time from
//           that answer to the history drawn and painted, and the longest
//           frame meanwhile;
//   scroll  the history is scrolled up from its end, 600 px a frame, for at
//           most SCROLL_FRAMES frames or until its top, and every frame's
//           length is kept: median, frames per second, longest frame and
//           frames over 50 ms.
// Each step is run after a reload, three times; medians are printed.
//
// Run through chat_history.sh, which provides the display and the binary.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { invoke, listenOnLoopback, startApp, stopApp, waitForPage, withEvidence } from '../tests/e2e/app_under_test.mjs';
import { waitFor } from '../tests/e2e/webdriver.mjs';

const MESSAGES = Number(process.env.MESSAGES || 2000);
const RUNS = Number(process.env.RUNS || 3);
const SCROLL_STEP = 600;
const SCROLL_FRAMES = Number(process.env.SCROLL_FRAMES || 600);

const REPLY = [
  '## What changed',
  '',
  'The importer now reads each file once and keeps only the running totals, so a long list no longer holds every row in memory.',
  '',
  '- rows are counted as they stream past;',
  '- the totals are written once at the end;',
  '- an empty file gives an empty report.',
  '',
  '```python',
  'def totals(rows):',
  '    count = 0',
  '    total = 0.0',
  '    for row in rows:',
  '        count += 1',
  '        total += row.amount',
  '    return count, total',
  '```',
  '',
  'Run the report again and compare the two figures with last week’s.',
].join('\n');

const provider = await listenOnLoopback((request, body, response) => {
  const parsed = body ? JSON.parse(body) : {};
  if (parsed.stream !== true) {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
    return;
  }
  response.writeHead(200, { 'content-type': 'text/event-stream' });
  response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: REPLY } }] })}\n\n`);
  response.end('data: [DONE]\n\n');
});

const exec = (script, args = []) => app.session.execute(script, args);
const scrolled = [];
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

/** Starts recording every frame's length in the page. */
// Each recording has its own generation: a loop of the previous one that is
// still waiting for its next frame stops there instead of recording too.
const RECORD_FRAMES = `window.__frames = []; window.__framesOn = true; window.__lastFrame = performance.now();
  const generation = (window.__framesGeneration = (window.__framesGeneration || 0) + 1);
  const tick = (now) => {
    if (window.__framesGeneration !== generation) return;
    window.__frames.push(now - window.__lastFrame); window.__lastFrame = now;
    if (window.__framesOn) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

function seed(database, sessionId) {
  const quote = (text) => `'${text.replaceAll("'", "''")}'`;
  const base = Date.now() - MESSAGES * 60000;
  const sql = `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${MESSAGES - 1})
INSERT INTO messages (id, session_id, role, content, created_at)
SELECT printf('message_bench_%06d', i), ${quote(sessionId)},
       CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,
       CASE i % 2 WHEN 0 THEN 'Question ' || (i / 2 + 1) || ': how do the weekly totals look now?' ELSE ${quote(REPLY)} END,
       ${base} + i * 60000
FROM n;
UPDATE sessions SET updated_at = ${Date.now()} WHERE id = ${quote(sessionId)};
COMMIT;`;
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', database], { input: sql });
}

async function reloadAndOpen(sessionId) {
  const payload = await invoke(app, 'get_initial_session_payload', { sessionId });
  const newestId = payload.value.messages.at(-1).id;
  await exec('window.__before = true; location.reload();');
  await waitForPage(app, 'the sessions', `!window.__before && !!document.querySelector('[data-session-id="${sessionId}"]') && !!document.querySelector('[data-testid=chat-open-title]')`);
  // Another conversation is open after the reload; the click is what is timed.
  const opened = await app.session.executeAsync(`const [id, newestId, done] = arguments;
    const start = performance.now();
    document.querySelector('[data-session-id="' + id + '"]').click();
    const check = () => {
      const title = document.querySelector('[data-testid=chat-open-title]');
      const last = [...document.querySelectorAll('.chat-message')].at(-1);
      if (title && title.textContent === 'Long history' && last && last.dataset.messageId === newestId)
        requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
      else setTimeout(check, 2);
    };
    check();`, [sessionId, newestId]);
  return opened;
}

async function scrollToTop() {
  await exec(RECORD_FRAMES);
  const covered = await app.session.executeAsync(`const [step, frames, done] = arguments;
    const scroller = document.querySelector('[data-testid=chat-scroll]');
    let left = frames;
    let moved = 0;
    const move = () => {
      if (scroller.scrollTop <= 0 || left-- <= 0) { window.__framesOn = false; done(moved); return; }
      const before = scroller.scrollTop;
      scroller.scrollTop = Math.max(0, before - step);
      moved += before - scroller.scrollTop;
      requestAnimationFrame(move);
    };
    requestAnimationFrame(move);`, [SCROLL_STEP, SCROLL_FRAMES]);
  scrolled.push(covered);
  return exec('return window.__frames.slice(1);');
}

async function measure() {
  // Showing thousands of messages at once may take longer than a script's usual 30 s.
  await app.session.call('POST', '/timeouts', { script: 600000 });
  await waitForPage(app, 'the chat page', `!!document.querySelector('[data-testid=chat-session-list]')`);
  const port = provider.address().port;
  const added = await invoke(app, 'create_model_provider', {
    input: { name: 'Bench', baseUrl: `http://127.0.0.1:${port}/v1`, apiKey: 'sk-bench-history-0001', model: 'bench', temperature: 0, isDefault: true },
  });
  assert.ok(added.ok, added.error);
  const agents = await invoke(app, 'list_agents', {});
  const long = await invoke(app, 'create_session', { agentId: agents.value[0].id, title: 'Long history' });
  const other = await invoke(app, 'create_session', { agentId: agents.value[0].id, title: 'Other' });
  assert.ok(long.ok && other.ok);
  const locations = await invoke(app, 'get_data_locations', {});
  const database = locations.value.find((entry) => entry.kind === 'database').path;
  seed(database, long.value.id);
  // Open the other conversation, so each reload starts from it.
  await exec('window.__before = true; location.reload();');
  await waitForPage(app, 'the sessions', `!window.__before && !!document.querySelector('[data-session-id="${other.value.id}"]')`);
  await waitFor('the other conversation', async () => exec(`
    const title = document.querySelector('[data-testid=chat-open-title]');
    if (title && title.textContent === 'Other') return true;
    document.querySelector('[data-session-id="${other.value.id}"]').click();
    return false;`), { timeoutMs: 20000 });

  const opens = [];
  const answers = [];
  const answerFrames = [];
  const scrolls = [];
  for (let run = 1; run <= RUNS; run++) {
    opens.push(await reloadAndOpen(long.value.id));
    // One reply: its answer is the turn, which the page then shows.
    await exec(RECORD_FRAMES);
    const answered = await app.session.executeAsync(`const done = arguments[0];
      const input = document.querySelector('[data-testid=chat-input]');
      input.value = 'One more question, run ${run}'; input.dispatchEvent(new Event('input', { bubbles: true }));
      let answeredAt = 0;
      window.veltrin.listen('chat_delta', (d) => { if (d.done) answeredAt = answeredAt || performance.now(); });
      setTimeout(() => input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })), 50);
      const check = () => {
        const live = document.querySelector('[data-testid=chat-live]');
        const last = [...document.querySelectorAll('.chat-message-assistant')].at(-1);
        if (answeredAt && !live && last && last.dataset.messageId && !last.dataset.messageId.startsWith('message_bench'))
          requestAnimationFrame(() => requestAnimationFrame(() => { window.__framesOn = false; done(performance.now() - answeredAt); }));
        else setTimeout(check, 2);
      };
      check();`);
    answers.push(answered);
    answerFrames.push(Math.max(...(await exec('return window.__frames.slice(1);'))));
    scrolls.push(await scrollToTop());
  }

  const frames = scrolls.flat();
  const longest = Math.max(...frames);
  console.log(`${MESSAGES} stored messages, ${RUNS} runs, medians (${new Date().toISOString()})`);
  console.log(`open the conversation (click to its newest messages painted): ${median(opens).toFixed(0)} ms  [${opens.map((v) => v.toFixed(0)).join(', ')}]`);
  console.log(`show the answer of a reply (its turn) once its stream ended: ${median(answers).toFixed(0)} ms, longest frame meanwhile ${median(answerFrames).toFixed(0)} ms  [${answers.map((v) => v.toFixed(0)).join(', ')}]`);
  console.log(`scroll up from the end, ${SCROLL_STEP} px a frame (${median(scrolled).toFixed(0)} px covered): ${frames.length} frames, median ${median(frames).toFixed(1)} ms (${(1000 / median(frames)).toFixed(0)} frames/s), longest ${longest.toFixed(0)} ms, over 50 ms: ${frames.filter((ms) => ms > 50).length}`);
}

const app = await startApp('bench-chat-history', { env: () => ({ VELTRIN_EDGE_TTS_URL: 'ws://127.0.0.1:9/' }) });
try {
  await withEvidence(app, measure);
} finally {
  await stopApp(app);
  provider.close();
}
