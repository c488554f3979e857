// The window while a synchronous command waits on an MCP server that never
// answers: frames the page draws per second and the time an asynchronous
// command takes to answer, first with the program idle, then during the
// stall. Run through bench/window_while_stalled.sh.
//
//   node bench/window_while_stalled.mjs <veltrin binary>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { FRAME_READY, appEnvironment } from '../tests/e2e/app_under_test.mjs';
import { Driver, waitFor } from '../tests/e2e/webdriver.mjs';

const binary = process.argv[2];
const SECONDS = Number(process.env.PHASE_SECONDS || 3);
const CALLS = Number(process.env.ASYNC_CALLS || 25);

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

const home = mkdtempSync(join(tmpdir(), 'veltrin-bench-stall-'));
const driver = await Driver.start({ env: appEnvironment(home), logFile: join(home, 'driver.log') });
try {
  const session = await driver.newSession(binary);
  await waitFor('the page', async () => (await session.execute(`return ${FRAME_READY};`)) || null, { timeoutMs: 30000 });
  const created = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.veltrin.invoke('create_mcp_server', { input: { name: 'silent', enabled: true, transport: 'stdio',
      command: 'sleep', argsJson: '["600"]', envJson: '', permissionLevel: 'safe' } }).then(done, (e) => done({ error: String(e) }));
  `);
  if (created.error) throw new Error(created.error);
  const result = await session.executeAsync(MEASURE, [SECONDS, CALLS, created.id]);
  if (result.failure) throw new Error(result.failure);
  const line = (name, p) =>
    `${name.padEnd(8)} ${p.fps.toFixed(1).padStart(5)} frames/s, async command median ${p.median.toFixed(1)} ms, p95 ${p.p95.toFixed(1)} ms`;
  console.log(line('idle', result.idle));
  console.log(line('stalled', result.stalled));
  if (!result.stillStalled) console.log('(the stalled command ended before the measurement did)');
  await session.delete();
} finally {
  await driver.stop();
  rmSync(home, { recursive: true, force: true });
}
