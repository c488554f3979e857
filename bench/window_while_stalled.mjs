// The window while a synchronous command waits on a child or a peer: frames
// the page draws per second and the time an asynchronous command takes to
// answer, first with the program idle, then while an MCP test waits on a
// server that never answers; and the time Stop (cancel_generation) takes to
// answer while each slow command waits: that MCP test, the end of a
// dictation whose recogniser sleeps, an export of a large store, and a
// refresh of many skill packages; and the time Stop takes beside a command
// whose argument is 17 MB (the window once decoded it before anything else
// could run). Run through bench/window_while_stalled.sh.
//
//   node bench/window_while_stalled.mjs <veltrin binary>
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { FRAME_READY, appEnvironment } from '../tests/e2e/app_under_test.mjs';
import { Driver, waitFor } from '../tests/e2e/webdriver.mjs';

const binary = process.argv[2];
const SECONDS = Number(process.env.PHASE_SECONDS || 3);
const CALLS = Number(process.env.ASYNC_CALLS || 25);
/** Stop is pressed this often, this many times, while a slow command waits. */
const STOP_EVERY_MS = 200;
const STOPS = Number(process.env.STOPS || 10);
/** How long the fake recogniser sleeps before it answers. */
const RECOGNISER_SECONDS = Number(process.env.RECOGNISER_SECONDS || 8);
/** The store the export writes out: this many typed items of this many KiB. */
const EXPORT_ITEMS = Number(process.env.EXPORT_ITEMS || 300);
const ITEM_KIB = Number(process.env.ITEM_KIB || 64);
/** How many skill packages the refresh scans. */
const SKILL_PACKAGES = Number(process.env.SKILL_PACKAGES || 2000);
/** The large argument: its size, and how many times Stop is pressed beside it. */
const BIG_ARGUMENT_MB = Number(process.env.BIG_ARGUMENT_MB || 17);
const BIG_ROUNDS = Number(process.env.BIG_ROUNDS || 5);
const here = dirname(fileURLToPath(import.meta.url));

const MEASURE = `
  const [seconds, calls, serverId, done] = arguments;
  const countFrames = (ms) => new Promise((resolve) => {
    let frames = 0;
    const end = performance.now() + ms;
    const tick = (now) => { if (now < end) { frames++; requestAnimationFrame(tick); } else resolve(frames); };
    requestAnimationFrame(tick);
  });
  const asyncTimes = async () => {
    const times = [];
    for (let i = 0; i < calls; i++) {
      const sent = performance.now();
      // preview_web_crawl is asynchronous; an empty config is answered by its task.
      await window.veltrin.invoke('preview_web_crawl', { config: {} }).catch(() => null);
      times.push(performance.now() - sent);
    }
    return times.sort((a, b) => a - b);
  };
  const phase = async () => {
    const frames = await countFrames(seconds * 1000);
    const times = await asyncTimes();
    return { fps: frames / seconds, median: times[Math.floor(times.length / 2)], p95: times[Math.floor(times.length * 0.95)] };
  };
  (async () => {
    const idle = await phase();
    let stalledAnswered = false;
    window.veltrin.invoke('test_mcp_server', { id: serverId }).finally(() => { stalledAnswered = true; });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const stalled = await phase();
    done({ idle, stalled, stillStalled: !stalledAnswered });
  })().catch((error) => done({ failure: String(error && error.message || error) }));
`;

// Starts the slow command, then presses Stop every few hundred milliseconds
// without waiting for the answers, and reports how long each answer took.
const STOP_LATENCY = `
  const [slow, args, every, count, done] = arguments;
  (async () => {
    if (slow === 'sherpa_stop_session') {
      await window.veltrin.invoke('sherpa_start_session', {});
      await window.veltrin.invoke('sherpa_add_audio', { pcmBase64: 'AAAAAAAA' });
    }
    let slowEnded = null;
    const started = performance.now();
    window.veltrin.invoke(slow, args).catch(() => null).finally(() => { slowEnded = performance.now() - started; });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const answers = [];
    for (let i = 0; i < count; i++) {
      const sent = performance.now();
      answers.push(window.veltrin.invoke('cancel_generation', { requestId: 'bench' }).catch(() => null)
        .then(() => performance.now() - sent));
      await new Promise((resolve) => setTimeout(resolve, every));
    }
    const times = (await Promise.all(answers)).sort((a, b) => a - b);
    done({ median: times[Math.floor(times.length / 2)], max: times[times.length - 1], slowEnded });
  })().catch((error) => done({ failure: String(error && error.message || error) }));
`;

/** A recogniser runtime and model in the data folder whose program sleeps, then answers. */
function installSleepingRecogniser(dataDir) {
  const root = join(dataDir, 'sherpa-models');
  const bin = join(root, 'runtime', 'sherpa-onnx-v1', 'bin');
  mkdirSync(bin, { recursive: true });
  mkdirSync(join(root, 'runtime', 'sherpa-onnx-v1', 'lib'), { recursive: true });
  copyFileSync(join(here, '..', 'tests', 'fakes', 'fake_sherpa_offline.py'), join(bin, 'sherpa-onnx-offline'));
  chmodSync(join(bin, 'sherpa-onnx-offline'), 0o755);
  writeFileSync(join(bin, 'delay'), String(RECOGNISER_SECONDS));
  writeFileSync(join(root, 'runtime', '.ready'), 'ready');
  const model = join(root, 'models', 'standard');
  mkdirSync(join(model, 'model-dir'), { recursive: true });
  writeFileSync(join(model, 'model-dir', 'tokens.txt'), 'a 1\n');
  writeFileSync(join(model, 'model-dir', 'model.int8.onnx'), 'onnx');
  writeFileSync(join(model, '.ready'), 'ready');
}

/** Skill packages in the skills root, each a valid script skill. */
function installSkillPackages(dataDir, count) {
  for (let i = 0; i < count; i++) {
    const folder = join(dataDir, 'skills', `bench_${i}`);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'skill.json'), JSON.stringify({
      id: `bench_${i}`, name: `bench_${i}`, description: `Bench skill ${i}`, version: '1.0.0', handlerType: 'command',
      entry: 'run.js', runtime: 'node', permissionLevel: 'safe', parametersSchema: { type: 'object', properties: {} },
    }));
    writeFileSync(join(folder, 'run.js'), "console.log('ok')\n");
  }
}

const ADD_ITEMS = `
  const [count, kib, done] = arguments;
  (async () => {
    const content = 'word '.repeat(kib * 205);
    for (let i = 0; i < count; i++) {
      await window.veltrin.invoke('create_knowledge', { input: { title: 'Item ' + i, content, source: 'bench' } });
    }
    done({});
  })().catch((error) => done({ failure: String(error && error.message || error) }));
`;

// Sends a command with a large argument, presses Stop at once, and reports
// how long Stop and the large command each took, and the frames the page drew
// in the half second after sending (the page's own writing of the text
// included). One round per call: the large command alone may take tens of
// seconds in a sanitizer build.
const BIG_ARGUMENT = `
  const [megabytes, round, done] = arguments;
  const countFrames = (ms) => new Promise((resolve) => {
    let frames = 0;
    const end = performance.now() + ms;
    const tick = (now) => { if (now < end) { frames++; requestAnimationFrame(tick); } else resolve(frames); };
    requestAnimationFrame(tick);
  });
  (async () => {
    const content = 'word '.repeat(Math.ceil(megabytes * 1024 * 1024 / 5)) + 'end';
    await window.veltrin.invoke('cancel_generation', { requestId: 'bench-warm-up' });
    const started = performance.now();
    const big = window.veltrin.invoke('create_knowledge', { input: { title: 'Large ' + round, content, source: 'bench' } })
      .then((item) => ({ ms: performance.now() - started, id: item.id }));
    const drawn = countFrames(500);
    const sent = performance.now();
    await window.veltrin.invoke('cancel_generation', { requestId: 'bench' });
    const stop = performance.now() - sent;
    const frames = await drawn * 2;
    const { ms, id } = await big;
    await window.veltrin.invoke('delete_knowledge', { id });
    done({ stop, big: ms, frames });
  })().catch((error) => done({ failure: String(error && error.message || error) }));
`;

const home = mkdtempSync(join(tmpdir(), 'veltrin-bench-stall-'));
const driver = await Driver.start({ env: appEnvironment(home), logFile: join(home, 'driver.log') });
try {
  const session = await driver.newSession(binary);
  // Where Stop waits behind a slow command, it waits out the MCP request
  // time-out (45 s): past WebDriver's default script limit.
  await session.call('POST', '/timeouts', { script: 180000 });
  await waitFor('the page', async () => (await session.execute(`return ${FRAME_READY};`)) || null, { timeoutMs: 30000 });
  const created = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.veltrin.invoke('create_mcp_server', { input: { name: 'silent', enabled: true, transport: 'stdio',
      command: 'sleep', argsJson: '["600"]', envJson: '', permissionLevel: 'safe' } }).then(done, (e) => done({ error: String(e) }));
  `);
  if (created.error) throw new Error(created.error);
  const [identifier] = readdirSync(join(home, 'data'));
  installSleepingRecogniser(join(home, 'data', identifier));
  installSkillPackages(join(home, 'data', identifier), SKILL_PACKAGES);
  const added = await session.executeAsync(ADD_ITEMS, [EXPORT_ITEMS, ITEM_KIB]);
  if (added.failure) throw new Error(added.failure);
  const exportInput = { scope: 'all', formats: ['markdown', 'json', 'jsonl', 'txt'], includeMetadata: true,
    includeDisabledChunks: true, includeSourceFiles: false, zip: true };
  const slowOnes = [
    ['test_mcp_server (silent server)', 'test_mcp_server', { id: created.id }],
    [`sherpa_stop_session (recogniser sleeps ${RECOGNISER_SECONDS} s)`, 'sherpa_stop_session', {}],
    [`export_knowledge (${EXPORT_ITEMS} items of ${ITEM_KIB} KiB, every format, zipped)`, 'export_knowledge', { input: exportInput }],
    [`refresh_external_skills (${SKILL_PACKAGES} packages)`, 'refresh_external_skills', {}],
  ];
  for (const [label, name, args] of slowOnes) {
    const stops = await session.executeAsync(STOP_LATENCY, [name, args, STOP_EVERY_MS, STOPS]);
    if (stops.failure) throw new Error(stops.failure);
    const ended = stops.slowEnded === null ? 'still waiting' : `answered after ${stops.slowEnded.toFixed(0)} ms`;
    console.log(`Stop during ${label}: median ${stops.median.toFixed(1)} ms, max ${stops.max.toFixed(1)} ms ` +
      `over ${STOPS} presses (the slow command ${ended})`);
  }
  const result = await session.executeAsync(MEASURE, [SECONDS, CALLS, created.id]);
  if (result.failure) throw new Error(result.failure);
  const line = (name, p) =>
    `${name.padEnd(8)} ${p.fps.toFixed(1).padStart(5)} frames/s, async command median ${p.median.toFixed(1)} ms, p95 ${p.p95.toFixed(1)} ms`;
  console.log(line('idle', result.idle));
  console.log(line('stalled', result.stalled));
  if (!result.stillStalled) console.log('(the stalled command ended before the measurement did)');

  const rounds = [];
  for (let round = 0; round < BIG_ROUNDS; round++) {
    const seen = await session.executeAsync(BIG_ARGUMENT, [BIG_ARGUMENT_MB, round]);
    if (seen.failure) throw new Error(seen.failure);
    rounds.push(seen);
  }
  const median = (key) => rounds.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(rounds.length / 2)];
  console.log(`Stop beside a ${BIG_ARGUMENT_MB} MB argument (create_knowledge): median ${median('stop').toFixed(1)} ms, ` +
    `max ${Math.max(...rounds.map((r) => r.stop)).toFixed(1)} ms over ${BIG_ROUNDS} rounds; the large command took ` +
    `${median('big').toFixed(0)} ms (median); ${median('frames').toFixed(0)} frames/s in the half second after sending`);

  await session.delete();
} finally {
  await driver.stop();
  rmSync(home, { recursive: true, force: true });
}
