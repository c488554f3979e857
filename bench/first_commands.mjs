// How long the page's commands take right after "boot-ready", beside the
// same commands a few seconds later, when the start-up jobs have settled.
// Each run starts the real binary with a fresh data folder (a first start)
// under WebKitWebDriver; once the program prints the moment "boot-ready"
// reached it, the page sends a batch of commands every BATCH_EVERY_MS
// (each batch at once, as a page that loads does) until SPAN_MS after
// boot-ready, and times every answer in the page. Run through
// bench/first_commands.sh.
//
//   node bench/first_commands.mjs <veltrin binary>
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appEnvironment } from '../tests/e2e/app_under_test.mjs';
import { Driver, waitFor } from '../tests/e2e/webdriver.mjs';

const binary = process.argv[2];
const RUNS = Number(process.env.RUNS || 5);
const SPAN_MS = Number(process.env.SPAN_MS || 5000);
const BATCH_EVERY_MS = Number(process.env.BATCH_EVERY_MS || 100);
/** The window right after boot-ready, and the settled one it is compared with. */
const EARLY_MS = 1000;
const SETTLED_FROM_MS = 3000;

const COMMANDS = [
  ['app_status', {}],
  ['list_knowledge_bases', {}],
  ['list_agents', {}],
  ['list_sessions', {}],
  ['cancel_generation', { requestId: 'bench' }],
];

const PROBE = `
  const [commands, bootReadyAt, span, every, done] = arguments;
  const samples = [];
  (async () => {
    while (Date.now() - bootReadyAt < span) {
      await Promise.all(commands.map(([name, args]) => {
        const at = Date.now() - bootReadyAt;
        const sent = performance.now();
        return window.veltrin.invoke(name, args).catch(() => null)
          .then(() => samples.push({ name, at, ms: performance.now() - sent }));
      }));
      await new Promise((resolve) => setTimeout(resolve, every));
    }
    done({ samples });
  })().catch((error) => done({ failure: String(error && error.message || error) }));
`;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const max = (values) => (values.length ? Math.max(...values) : NaN);
const fmt = (value) => (Number.isNaN(value) ? '   -  ' : value.toFixed(1).padStart(6));

async function oneRun(run) {
  const home = mkdtempSync(join(tmpdir(), 'veltrin-bench-first-'));
  const logFile = join(home, 'driver-and-app.log');
  const driver = await Driver.start({ env: appEnvironment(home, { VELTRIN_BOOT_TRACE: '1' }), logFile });
  try {
    const session = await driver.newSession(binary);
    await session.call('POST', '/timeouts', { script: SPAN_MS + 120000 });
    const bootReadyAt = await waitFor('boot-ready', async () => {
      const found = /boot-ready received at (\d+)/.exec(readFileSync(logFile, 'utf8'));
      return found ? Number(found[1]) : null;
    }, { timeoutMs: 60000, intervalMs: 10 });
    const result = await session.executeAsync(PROBE, [COMMANDS, bootReadyAt, SPAN_MS, BATCH_EVERY_MS]);
    if (result.failure) throw new Error(result.failure);
    await session.delete();
    return result.samples;
  } finally {
    await driver.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

const all = [];
for (let run = 1; run <= RUNS; run++) {
  const samples = await oneRun(run);
  const first = Math.min(...samples.map((s) => s.at));
  const early = samples.filter((s) => s.at < EARLY_MS).map((s) => s.ms);
  console.log(`run ${run}: first batch ${first} ms after boot-ready; slowest answer in the first second ` +
    `${fmt(max(early))} ms`);
  all.push(...samples);
}

console.log(`\nanswer times (ms) over ${RUNS} runs, batches every ${BATCH_EVERY_MS} ms:`);
console.log(`${'command'.padEnd(22)} ${'first second: median'.padStart(20)} ${'max'.padStart(7)}   ` +
  `${`after ${SETTLED_FROM_MS / 1000} s: median`.padStart(18)} ${'max'.padStart(7)}`);
for (const [name] of COMMANDS) {
  const early = all.filter((s) => s.name === name && s.at < EARLY_MS).map((s) => s.ms);
  const settled = all.filter((s) => s.name === name && s.at >= SETTLED_FROM_MS).map((s) => s.ms);
  console.log(`${name.padEnd(22)} ${fmt(median(early)).padStart(20)} ${fmt(max(early))}   ` +
    `${fmt(median(settled)).padStart(18)} ${fmt(max(settled))}`);
}
