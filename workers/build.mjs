// Bundles the Node.js pieces that the program carries compiled in, each into
// one file that runs with no package beside it:
//   feishu-long-connection.bundle.cjs  the Feishu worker with its SDK
//   wechat-personal-worker.mjs         the personal-WeChat worker
//   pptx_tools.mjs                     the deck script with its libraries
//   run-network-preload.cjs            what points a run's Node.js at its proxy
// (both channel workers with secret-handover.cjs, how they take their
// secrets)
// Files that need no bundling are copied as they are. Usage:
//   node build.mjs <output folder>
import { build } from 'esbuild';
import { copyFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  process.stderr.write('usage: node build.mjs <output folder>\n');
  process.exit(2);
}
mkdirSync(out, { recursive: true });

const common = {
  bundle: true,
  platform: 'node',
  target: 'node18.19',
  logLevel: 'warning',
  legalComments: 'inline',
  // The bundle must not depend on where it was built.
  absWorkingDir: here,
};

await build({
  ...common,
  entryPoints: [path.join(here, 'feishu-long-connection.cjs')],
  outfile: path.join(out, 'feishu-long-connection.bundle.cjs'),
  format: 'cjs',
});

// Preloaded into the Node.js processes of a confined run that may use the
// network: fetch and the http and https modules go through the run's proxy.
await build({
  ...common,
  entryPoints: [path.join(here, 'run-network-preload.cjs')],
  outfile: path.join(out, 'run-network-preload.cjs'),
  format: 'cjs',
  minify: true,
});

// ES module bundles: the CommonJS pieces inside them still call require()
// for Node's own modules, which an ES module has to provide itself.
const esm = {
  ...common,
  format: 'esm',
  banner: { js: "import { createRequire as __veltrinRequire } from 'node:module';\nconst require = __veltrinRequire(import.meta.url);" },
};

await build({
  ...esm,
  entryPoints: [path.join(here, 'decks', 'pptx_tools.mjs')],
  outfile: path.join(out, 'pptx_tools.mjs'),
});

await build({
  ...esm,
  entryPoints: [path.join(here, 'wechat-personal-worker.mjs')],
  outfile: path.join(out, 'wechat-personal-worker.mjs'),
});

for (const name of [path.join('decks', 'pptx_template_fill.py')]) {
  copyFileSync(path.join(here, name), path.join(out, path.basename(name)));
}
