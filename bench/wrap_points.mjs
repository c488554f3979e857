// The cost of keeping characters whole where text is parted, in the window's
// own engine: the interface's lib/characters.ts (places to wrap a long run
// without spaces, between two characters as the engine's grapheme
// segmenter sees them) against the plain cut every 64 UTF-16 units it
// replaced, over a megabyte of each kind of text a reply holds: ASCII words,
// one endless ASCII word, a Chinese paragraph with emoji, Thai, and a run of
// emoji. Prints MB/s of each, the median of RUNS. Also says whether the
// engine has a segmenter at all (without one only surrogate pairs are kept).
//
//   bench/in_window.sh wrap_points [veltrin binary]
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const binary = process.argv[2];
if (binary) process.env.VELTRIN_BINARY = binary;
// Read once the binary is named: the helpers take it when they load.
const { FRAME_READY, startApp, stopApp, waitForPage } = await import('../tests/e2e/app_under_test.mjs');
const RUNS = Number(process.env.RUNS || 5);
const MEGABYTES = Number(process.env.MEGABYTES || 1);
const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..', 'ui');

// The module as the page runs it, made a script that leaves it on window.
const module = execFileSync(join(ui, 'node_modules', '.bin', 'esbuild'),
  [join(ui, 'src', 'lib', 'characters.ts'), '--bundle', '--format=iife', '--global-name=__characters', '--target=es2022'],
  { encoding: 'utf8' });

const MEASURE = `
  const [megabytes, runs, done] = arguments;
  const { wrapPieces } = window.__characters;
  const units = megabytes * 1024 * 1024;
  const fill = (sample) => sample.repeat(Math.ceil(units / sample.length)).slice(0, units).replace(/[\\ud800-\\udbff]$/, 'x');
  const texts = {
    'ASCII words': fill('some plain words of a reply, '),
    'one endless ASCII word': fill('abcdefghij'),
    'Chinese with emoji': fill('今天天气很好，我们去公园散步吧😀大家都很开心🎉'),
    'Thai': fill('ภาษาไทยเป็นภาษาที่มีวรรณยุกต์และสระ'),
    'emoji run': fill('😀👨‍👩‍👧🇨🇳'),
  };
  const plainCut = (text) => text.replace(/\\S{64}(?=\\S)/g, '$&\\u0000').split('\\u0000');
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const rate = (cut, text) => {
    const times = [];
    for (let run = 0; run < runs; run++) {
      const started = performance.now();
      cut(text);
      times.push(performance.now() - started);
    }
    return megabytes / (median(times) / 1000);
  };
  const rows = Object.entries(texts).map(([name, text]) => ({ name, whole: rate(wrapPieces, text), plain: rate(plainCut, text) }));
  done({ segmenter: typeof Intl.Segmenter === 'function', rows });`;

const app = await startApp('bench-wrap-points');
try {
  await waitForPage(app, 'the page', FRAME_READY);
  await app.session.execute(`${module}; window.__characters = __characters; return true;`);
  const result = await app.session.executeAsync(MEASURE, [MEGABYTES, RUNS]);
  console.log(`Intl.Segmenter in the engine: ${result.segmenter ? 'yes' : 'no'}`);
  console.log(`MB/s over ${MEGABYTES} MB, median of ${RUNS}:`);
  console.log('text                      between characters   every 64 units');
  for (const row of result.rows) {
    console.log(`${row.name.padEnd(26)}${row.whole.toFixed(1).padStart(18)}${row.plain.toFixed(1).padStart(17)}`);
  }
} finally {
  await stopApp(app);
}
