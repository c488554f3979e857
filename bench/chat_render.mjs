// Rendering a long streamed reply in the real window: a provider stand-in
// streams a 20,000-character Markdown reply at 50 pieces per second; the page
// measures each render of the live reply (the Markdown work, recorded as
// "veltrin-markdown-live", and the whole update up to the changed DOM, as
// "veltrin-markdown-live-update" performance measures) and every frame's
// length, and the script checks that every piece arrived and was shown.
// Prints the render count, median and worst render time, the longest frame,
// frames over 50 ms, and whether any piece was dropped. The long frames are
// also counted by when they fell: before the first piece, while the reply
// streamed (the first second, when fonts, grammars and the JIT are still
// cold, apart), and at the hand-over, the frame in which the stored reply
// takes the live one's place. FRAME_DETAIL=1 lists each long frame with the
// updates it held, how long the page's thread was busy in it (a 10 ms
// timer that came late) and the layouts the page's script forced in it (an
// element's box read while the layout was out of date, over 1 ms): a long
// frame with a free thread was held by painting or by the main process. The
// timer costs a little of the page's time, so the figures of a detailed run
// are not the ones to compare.
//
// Run through chat_render.sh, which provides the display and the binary.
import assert from 'node:assert/strict';
import { invoke, listenOnLoopback, startApp, stopApp, waitForPage, withEvidence } from '../tests/e2e/app_under_test.mjs';
import { waitFor } from '../tests/e2e/webdriver.mjs';

const TOTAL_CHARS = Number(process.env.REPLY_CHARS || 20000);
const DELTAS_PER_SECOND = Number(process.env.DELTAS_PER_SECOND || 50);
const DETAIL = process.env.FRAME_DETAIL === '1';

/** A reply of the kinds of blocks replies hold, repeated to the wanted length. */
function replyText() {
  const unit = [
    '## Section heading\n\n',
    'A paragraph with **bold**, *emphasis*, `inline code` and a [link](https://example.org/docs) that runs on for a while to make a realistic line of prose.\n\n',
    '- first point with some words\n- second point\n  - nested detail\n- third point\n\n',
    '```typescript\nexport function total(items: number[]): number {\n  return items.reduce((sum, item) => sum + item, 0);\n}\n```\n\n',
    '| Name | Value | Note |\n|:--|--:|:--|\n| alpha | 1 | first |\n| beta | 2 | second |\n\n',
    '> A quoted remark that closes the unit.\n\n',
  ].join('');
  let text = '';
  while (text.length < TOTAL_CHARS) text += unit;
  return text.slice(0, TOTAL_CHARS);
}

const REPLY = replyText();
const PIECE = Math.ceil(REPLY.length / (DELTAS_PER_SECOND * 8)); // about eight seconds of streaming
const pieces = [];
for (let at = 0; at < REPLY.length; at += PIECE) pieces.push(REPLY.slice(at, at + PIECE));

function sse(response, payload) {
  response.write(`data: ${typeof payload === 'string' ? payload : JSON.stringify(payload)}\n\n`);
}

const provider = await listenOnLoopback(async (request, body, response) => {
  const parsed = body ? JSON.parse(body) : {};
  if (parsed.stream !== true) {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
    return;
  }
  response.writeHead(200, { 'content-type': 'text/event-stream' });
  const start = Date.now();
  for (let i = 0; i < pieces.length; i++) {
    sse(response, { choices: [{ index: 0, delta: { content: pieces[i] } }] });
    const due = start + ((i + 1) * 1000) / DELTAS_PER_SECOND;
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, due - Date.now())));
  }
  sse(response, '[DONE]');
  response.end();
});

const app = await startApp('bench-chat-render', { env: () => ({ VELTRIN_EDGE_TTS_URL: 'ws://127.0.0.1:9/' }) });
try {
  await withEvidence(app, measure);
} finally {
  await stopApp(app);
  provider.close();
}

async function measure() {
  await waitForPage(app, 'the chat page', `!!document.querySelector('[data-testid=chat-session-list]')`);
  const port = provider.address().port;
  const added = await invoke(app, 'create_model_provider', {
    input: { name: 'Bench', baseUrl: `http://127.0.0.1:${port}/v1`, apiKey: 'sk-bench-render-0001', model: 'bench', temperature: 0, isDefault: true },
  });
  assert.ok(added.ok, added.error);
  const agents = await invoke(app, 'list_agents', {});
  const created = await invoke(app, 'create_session', { agentId: agents.value[0].id, title: 'Render bench' });
  assert.ok(created.ok, created.error);
  await app.session.execute('window.__before = true; location.reload();');
  await waitForPage(app, 'the session', `!window.__before && !!document.querySelector('[data-session-id="${created.value.id}"]')`);
  await waitFor('the session to open', async () => app.session.execute(`
    const title = document.querySelector('[data-testid=chat-open-title]');
    if (title && title.textContent === 'Render bench' && document.querySelector('[data-testid=chat-input]')) return true;
    document.querySelector('[data-session-id="${created.value.id}"]').click();
    return false;`), { timeoutMs: 20000 });

  // Page-side recorders: the pieces the bridge delivered, the longest text shown, every frame's length.
  await app.session.execute(`
    window.__bench = { deltas: 0, chars: 0, shownMax: 0, frames: [], ends: [], shown: [], firstPiece: 0, busy: [], last: performance.now(), on: true };
    performance.clearMeasures('veltrin-markdown-live');
    performance.clearMeasures('veltrin-markdown-live-update');
    window.veltrin.listen('chat_delta', (d) => {
      const b = window.__bench;
      if (d.delta) { if (!b.firstPiece) b.firstPiece = performance.now(); b.deltas++; b.chars += d.delta.length; }
    });
    const tick = (now) => {
      const b = window.__bench;
      b.frames.push(now - b.last); b.ends.push(now); b.last = now;
      const live = document.querySelector('[data-testid=chat-live-reply]');
      if (live) b.shownMax = Math.max(b.shownMax, live.textContent.length);
      b.shown.push(live ? live.textContent.length : -1);
      if (b.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    if (${DETAIL}) {
      window.__bench.layouts = [];
      const box = Element.prototype.getBoundingClientRect;
      Element.prototype.getBoundingClientRect = function () {
        const at = performance.now();
        const rect = box.call(this);
        const ms = performance.now() - at;
        if (ms > 1) window.__bench.layouts.push([at, ms, this.className]);
        return rect;
      };
      let due = performance.now() + 10;
      const beat = () => {
        const b = window.__bench, now = performance.now();
        if (now - due > 20) b.busy.push([due, now - due]);
        due = now + 10;
        if (b.on) setTimeout(beat, 10);
      };
      setTimeout(beat, 10);
    }
    const input = document.querySelector('[data-testid=chat-input]');
    input.value = 'Write the long report'; input.dispatchEvent(new Event('input', { bubbles: true }));`);
  // The composer takes the text on its next render; Enter goes in a later call.
  await waitFor('the composer to take the text', async () => app.session.execute(
    `return !document.querySelector('[data-testid=chat-send]').disabled;`), { timeoutMs: 10000 });
  await app.session.execute(`document.querySelector('[data-testid=chat-input]').dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);
  await waitFor('the first pieces', async () => app.session.execute('return window.__bench.deltas > 0;'), { timeoutMs: 30000 });

  await waitFor('the stored reply', async () => app.session.execute(
    `return !document.querySelector('[data-testid=chat-live]') && document.querySelectorAll('.chat-message-assistant').length > 0;`), { timeoutMs: 120000 });
  const result = await app.session.execute(`
    const b = window.__bench; b.on = false;
    const renders = performance.getEntriesByName('veltrin-markdown-live').map((m) => m.duration).sort((x, y) => x - y);
    const updates = performance.getEntriesByName('veltrin-markdown-live-update').map((m) => m.duration).sort((x, y) => x - y);
    const updateSpans = performance.getEntriesByName('veltrin-markdown-live-update').map((m) => [m.startTime, m.duration]);
    return { deltas: b.deltas, chars: b.chars, renders, updates, frames: b.frames.slice(1), ends: b.ends.slice(1), shown: b.shown.slice(1),
      shownMax: b.shownMax, firstPiece: b.firstPiece, busy: b.busy, updateSpans, layouts: b.layouts || [] };`);
  const messages = await invoke(app, 'list_messages', { sessionId: created.value.id });
  const storedText = messages.value.at(-1).content;

  const median = (list) => (list.length ? list[Math.floor(list.length / 2)] : NaN);
  const longest = (list) => (list.length ? Math.max(...list) : NaN);
  const dropped = result.deltas !== pieces.length || result.chars !== REPLY.length || storedText !== REPLY;
  const long = result.frames.filter((ms) => ms > 50).length;
  console.log(`reply: ${REPLY.length} characters in ${pieces.length} pieces at ${DELTAS_PER_SECOND}/s`);
  console.log(`pieces delivered to the page: ${result.deltas}, characters: ${result.chars}; stored reply intact: ${storedText === REPLY}`);
  console.log(`renders of the live reply: ${result.renders.length} (pieces are shown once per frame)`);
  console.log(`Markdown rendering per update (parse, highlight, sanitise): median ${median(result.renders).toFixed(2)} ms, worst ${longest(result.renders).toFixed(2)} ms`);
  console.log(`whole update up to the changed DOM: median ${median(result.updates).toFixed(2)} ms, worst ${longest(result.updates).toFixed(2)} ms`);
  console.log(`frames: ${result.frames.length}, longest ${longest(result.frames).toFixed(1)} ms, over 50 ms: ${long}`);
  console.log(`longest live text shown: ${result.shownMax} characters`);
  console.log(`dropped pieces: ${dropped ? 'yes' : 'none'}`);
  reportLongFrames(result);
}

/** The long frames by when they fell, and with FRAME_DETAIL=1 each one with what the page did in it. */
function reportLongFrames(result) {
  const t0 = result.firstPiece;
  const handover = result.shown.findIndex((length, i) => length < 0 && i > 0 && result.shown[i - 1] >= 0);
  const phases = { before: 0, first: 0, streaming: 0, handover: 0, after: 0 };
  const long = [];
  result.frames.forEach((ms, i) => {
    if (ms <= 50) return;
    const end = result.ends[i];
    const start = end - ms;
    const phase = end <= t0 ? 'before' : handover >= 0 && i === handover ? 'handover' : handover >= 0 && i > handover ? 'after' : start < t0 + 1000 ? 'first' : 'streaming';
    phases[phase]++;
    long.push({ ms, start: start - t0, end: end - t0, phase, shown: result.shown[i], from: start, to: end });
  });
  console.log(`frames over 50 ms by when: before the first piece ${phases.before}, first second ${phases.first}, streaming after it ${phases.streaming}, ` +
    `hand-over to the stored reply ${phases.handover}, after it ${phases.after}`);
  if (!DETAIL) return;
  for (const frame of long) {
    const overlap = ([at, ms]) => Math.max(0, Math.min(at + ms, frame.to) - Math.max(at, frame.from));
    const busy = result.busy.reduce((sum, span) => sum + overlap(span), 0);
    const updates = result.updateSpans.filter(([at]) => at >= frame.from && at < frame.to).map(([, ms]) => ms.toFixed(0));
    console.log(`  ${frame.ms.toFixed(0)} ms at ${frame.start.toFixed(0)}..${frame.end.toFixed(0)} ms (${frame.phase}), ` +
      `live text ${frame.shown < 0 ? 'gone' : frame.shown}, updates [${updates.join(' ')}] ms, page thread busy ~${busy.toFixed(0)} ms`);
    for (const [at, ms, what] of result.layouts.filter(([at]) => at >= frame.from && at < frame.to)) {
      console.log(`    layout forced at +${(at - frame.from).toFixed(0)} ms: ${ms.toFixed(0)} ms (box of .${String(what).split(' ')[0]})`);
    }
  }
}
