// Stop beside large messages, both ways: the time Stop (cancel_generation)
// takes to answer, pressed again and again while a command with a large
// argument is sent (create_knowledge of one item of that size) and while a
// large answer comes back (list_knowledge with that item stored, as the
// Knowledge page lists it), and the longest the page went without a frame
// meanwhile; and, as the control, Stop pressed as often with nothing else
// under way. The window once handed every message over whole on its one
// thread: a 17 MB argument held Stop for 2.1 s, a 30 MB answer for 2.1 s and
// every frame for 1.2 s. Run through bench/stop_beside_large.sh.
//
//   node bench/stop_beside_large.mjs <veltrin binary>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { FRAME_READY, appEnvironment } from '../tests/e2e/app_under_test.mjs';
import { Driver, waitFor } from '../tests/e2e/webdriver.mjs';

const binary = process.argv[2];
/** The sizes measured, in MB. */
const SIZES = (process.env.SIZES || '17,30,100').split(',').map(Number);
/** Rounds per size and direction. */
const ROUNDS = Number(process.env.ROUNDS || 3);
/** How often Stop is pressed, and for how long at most, after the large message leaves. */
const STOP_EVERY_MS = Number(process.env.STOP_EVERY_MS || 10);
const STOP_FOR_MS = Number(process.env.STOP_FOR_MS || 5000);
/** How long Stop is pressed alone, as the control, in each round. */
const ALONE_FOR_MS = Number(process.env.ALONE_FOR_MS || 2000);

// Runs in the page: sends `call` (a function returning the large command's
// promise), then presses Stop every few milliseconds, each after the last
// answered, until the large command answers or the time is up; meanwhile
// it watches the frames, for the longest time between two of them. Reports
// each Stop's time.
const BESIDE = `
  const watchFrames = () => {
    let last = null;
    let longest = 0;
    let watching = true;
    const tick = (now) => {
      if (last !== null) longest = Math.max(longest, now - last);
      last = now;
      if (watching) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return () => { watching = false; return longest; };
  };
  const beside = async (call, every, limit) => {
    await window.veltrin.invoke('cancel_generation', { requestId: 'bench-warm-up' });
    let answered = null;
    const started = performance.now();
    const stopWatching = watchFrames();
    const large = call().then((value) => { answered = performance.now() - started; return value; });
    const stops = [];
    while (answered === null && performance.now() - started < limit) {
      const sent = performance.now();
      await window.veltrin.invoke('cancel_generation', { requestId: 'bench' });
      stops.push(performance.now() - sent);
      await new Promise((resolve) => setTimeout(resolve, every));
    }
    const value = await large;
    // One frame more: a frame the answer held shows as the gap before it.
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return { stops, ms: answered, gap: stopWatching(), value };
  };`;

const ARGUMENT = `
  const [megabytes, round, every, limit, done] = arguments;
  ${BESIDE}
  (async () => {
    for (const item of await window.veltrin.invoke('list_knowledge', {})) {
      await window.veltrin.invoke('delete_knowledge', { id: item.id });
    }
    const content = 'word '.repeat(Math.ceil(megabytes * 1024 * 1024 / 5)) + 'end';
    const seen = await beside(() => window.veltrin.invoke('create_knowledge',
      { input: { title: 'Large ' + round, content, source: 'bench' } }), every, limit);
    done({ stops: seen.stops, ms: seen.ms, gap: seen.gap, whole: seen.value.content.length === content.length });
  })().catch((error) => done({ failure: String(error && error.message || error) }));
`;

// Stop alone: pressed as beside the large messages, for a while, with
// nothing else under way.
const ALONE = `
  const [every, limit, done] = arguments;
  ${BESIDE}
  (async () => {
    const seen = await beside(() => new Promise((resolve) => setTimeout(resolve, limit)), every, limit * 2);
    done({ stops: seen.stops, ms: seen.ms, gap: seen.gap });
  })().catch((error) => done({ failure: String(error && error.message || error) }));
`;

const ANSWER = `
  const [every, limit, done] = arguments;
  ${BESIDE}
  (async () => {
    const seen = await beside(() => window.veltrin.invoke('list_knowledge', {}), every, limit);
    done({ stops: seen.stops, ms: seen.ms, gap: seen.gap, length: seen.value.reduce((n, item) => n + item.content.length, 0) });
  })().catch((error) => done({ failure: String(error && error.message || error) }));
`;

function summary(label, rounds) {
  const stops = rounds.flatMap((r) => r.stops).sort((a, b) => a - b);
  const ms = rounds.map((r) => r.ms).sort((a, b) => a - b);
  const gaps = rounds.map((r) => r.gap).sort((a, b) => a - b);
  const middle = (list) => list[Math.floor(list.length / 2)];
  const rank = (share) => stops[Math.min(stops.length - 1, Math.floor(stops.length * share))].toFixed(1);
  return `Stop ${label}: median ${middle(stops).toFixed(1)} ms, p90 ${rank(0.9)} ms, p95 ${rank(0.95)} ms, ` +
    `max ${stops[stops.length - 1].toFixed(1)} ms over ${stops.length} presses in ${rounds.length} rounds; ` +
    `the large command took ${middle(ms).toFixed(0)} ms (median); ` +
    `longest time between two frames: median ${middle(gaps).toFixed(0)} ms, max ${gaps[gaps.length - 1].toFixed(0)} ms`;
}

const home = mkdtempSync(join(tmpdir(), 'veltrin-bench-large-'));
const driver = await Driver.start({ env: appEnvironment(home), logFile: join(home, 'driver.log') });
try {
  const session = await driver.newSession(binary);
  // A 100 MB item takes a while to index.
  await session.call('POST', '/timeouts', { script: 600000 });
  await waitFor('the page', async () => (await session.execute(`return ${FRAME_READY};`)) || null, { timeoutMs: 30000 });
  for (const megabytes of SIZES) {
    const alone = [];
    const argument = [];
    const answer = [];
    for (let round = 0; round < ROUNDS; round++) {
      const control = await session.executeAsync(ALONE, [STOP_EVERY_MS, ALONE_FOR_MS]);
      if (control.failure) throw new Error(control.failure);
      alone.push(control);
      const sent = await session.executeAsync(ARGUMENT, [megabytes, round, STOP_EVERY_MS, STOP_FOR_MS]);
      if (sent.failure) throw new Error(sent.failure);
      if (!sent.whole) throw new Error(`the ${megabytes} MB item did not come back whole`);
      argument.push(sent);
      const listed = await session.executeAsync(ANSWER, [STOP_EVERY_MS, STOP_FOR_MS]);
      if (listed.failure) throw new Error(listed.failure);
      if (listed.length < megabytes * 1024 * 1024) throw new Error(`the list held ${listed.length} characters`);
      answer.push(listed);
    }
    console.log(summary(`alone, beside the ${megabytes} MB rounds (a wait of ${ALONE_FOR_MS} ms)`, alone));
    console.log(summary(`beside a ${megabytes} MB argument (create_knowledge)`, argument));
    console.log(summary(`beside a ${megabytes} MB answer (list_knowledge)`, answer));
  }
  await session.delete();
} finally {
  await driver.stop();
  rmSync(home, { recursive: true, force: true });
}
