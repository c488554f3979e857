// Bundles the Node.js pieces that the program carries compiled in, each into
// one file that runs with no package beside it:
//   feishu-long-connection.bundle.cjs  the Feishu worker with its SDK
//   pptx_tools.mjs                     the deck script with its libraries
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

// An ES module bundle: the CommonJS libraries inside it still call require()
// for Node's own modules, which an ES module has to provide itself.
await build({
  ...common,
  entryPoints: [path.join(here, 'decks', 'pptx_tools.mjs')],
  outfile: path.join(out, 'pptx_tools.mjs'),
  format: 'esm',
  banner: { js: "import { createRequire as __veltrinRequire } from 'node:module';\nconst require = __veltrinRequire(import.meta.url);" },
});

for (const name of ['wechat-personal-worker.mjs', path.join('decks', 'pptx_template_fill.py')]) {
  copyFileSync(path.join(here, name), path.join(out, path.basename(name)));
}
