// The deck script behind pptx_generate ("generate"), slidev_generate
// ("slidev") and pptx_from_markdown ("marp"). It reads one JSON payload from
// standard input (paths already resolved inside the session's workspace),
// writes the deck, and prints one result line {"ok":true,"message":...} or
// {"ok":false,"error":...} as its last line. It always exits with status 0
// once it has an answer, so the program can tell a refused deck from a
// crash.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { printPdf } from './chromium_pdf.mjs';
import { DeckError, deckFromOutline, deckFromSlidev, textOf } from './deck_model.mjs';
import { deckFromMarkdown, renderHtml } from './marp_render.mjs';
import { writeOutput } from './output_file.mjs';
import { writePptx } from './pptx_writer.mjs';
import { marpMarkdownOf, slidevMarkdown } from './slidev_writer.mjs';

function readStdin() {
  return new Promise((resolve, reject) => {
    const chunks = [];
    process.stdin.on('data', (chunk) => chunks.push(chunk));
    process.stdin.on('error', reject);
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function outputOf(payload) {
  const output = textOf(payload.outputPath);
  if (!output) throw new DeckError('outputPath is required');
  return output;
}

function extensionOf(file) {
  return path.extname(file).slice(1).toLowerCase();
}

function plural(count) {
  return `${count} slide${count === 1 ? '' : 's'}`;
}

/** Writes a Marp-rendered deck in the format the output's extension names. */
async function writeRendered(markdown, output, { theme, title }) {
  const format = extensionOf(output);
  if (format === 'html') {
    const { html, count } = renderHtml(markdown, { theme, title });
    await writeOutput(output, html);
    return `HTML slides written: ${output} (${plural(count)})`;
  }
  if (format === 'pdf') {
    const { html, count } = renderHtml(markdown, { theme, title });
    await printPdf(html, output);
    return `PDF written: ${output} (${plural(count)})`;
  }
  const deck = deckFromMarkdown(markdown, { theme });
  const count = await writePptx(deck, output, { titleSlide: false });
  return `PPTX written: ${output} (${plural(count)})`;
}

async function generate(payload) {
  const output = outputOf(payload);
  const count = await writePptx(deckFromOutline(payload), output, { theme: payload.theme });
  return `PPTX written: ${output} (${plural(count)})`;
}

async function slidev(payload) {
  const output = outputOf(payload);
  const deck = deckFromSlidev(payload);
  const format = extensionOf(output);
  if (format === 'pptx') {
    const count = await writePptx(deck, output, {});
    return `PPTX written: ${output} (${plural(count)})`;
  }
  if (format === 'pdf') return writeRendered(marpMarkdownOf(deck), output, { title: deck.title });
  await writeOutput(output, slidevMarkdown(deck, { theme: payload.theme }));
  return `Slidev Markdown written: ${output} (${plural(deck.slides.length + 1)})`;
}

async function marp(payload) {
  const output = outputOf(payload);
  let markdown = typeof payload.markdown === 'string' ? payload.markdown : '';
  if (!markdown.trim()) {
    const input = textOf(payload.inputPath);
    if (!input) throw new DeckError('markdown or inputPath is required');
    markdown = await readFile(input, 'utf8');
  }
  return writeRendered(markdown, output, { theme: payload.theme, title: path.parse(output).name });
}

const ACTIONS = { generate, slidev, marp };

async function main() {
  let payload;
  try {
    payload = JSON.parse(await readStdin());
  } catch (error) {
    throw new DeckError(`The payload is not JSON: ${error.message}`);
  }
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) {
    throw new DeckError('The payload must be a JSON object');
  }
  const action = ACTIONS[payload.action];
  if (!action) throw new DeckError(`Unknown action: ${String(payload.action)}`);
  return action(payload);
}

function answer(result) {
  process.stdout.write(`\n${JSON.stringify(result)}\n`);
}

main().then(
  (message) => answer({ ok: true, message }),
  (error) => answer({ ok: false, error: error && error.message ? error.message : String(error) }),
);
