// Prints an HTML document to PDF with the system's Chromium (Debian's
// "chromium" package), headless, in a throw-away profile, with every host
// name unresolvable so printing a deck never reaches the network.
import { spawn } from 'node:child_process';
import { accessSync, constants, copyFileSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { DeckError } from './deck_model.mjs';

const CHROMIUM_NAMES = ['chromium', 'chromium-browser'];
// Well inside the 120 s the program gives the whole script.
const PRINT_TIMEOUT_MS = 90000;

export function findChromium() {
  const folders = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  for (const name of CHROMIUM_NAMES) {
    for (const folder of folders) {
      const candidate = path.join(folder, name);
      try {
        accessSync(candidate, constants.X_OK);
        if (statSync(candidate).isFile()) return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

function run(program, args) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      if (stderr.length < 8192) stderr += chunk.toString('utf8');
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), PRINT_TIMEOUT_MS);
    child.on('error', (error) => {
      clearTimeout(timer);
      resolve({ code: -1, stderr: error.message });
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: signal ? -1 : code, stderr });
    });
  });
}

/** Writes `html` as a PDF to `outputPath`. Fails when Chromium is not
 *  installed or produced no file. */
export async function printPdf(html, outputPath) {
  const chromium = findChromium();
  if (!chromium) {
    throw new DeckError(
      'PDF export needs Chromium, which was not found on this machine. Install it (Debian package "chromium") or choose another output format.',
    );
  }
  const work = mkdtempSync(path.join(os.tmpdir(), 'veltrin-deck-'));
  try {
    const page = path.join(work, 'deck.html');
    // Printed beside the page and copied over only when it worked, so a
    // failed print leaves an earlier file at the output path as it was.
    const printed = path.join(work, 'deck.pdf');
    writeFileSync(page, html);
    const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
    const args = [
      '--headless',
      '--disable-gpu',
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-extensions',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND',
      `--user-data-dir=${path.join(work, 'profile')}`,
      '--no-pdf-header-footer',
      '--virtual-time-budget=10000',
      `--print-to-pdf=${printed}`,
      ...(isRoot ? ['--no-sandbox'] : []),
      pathToFileURL(page).href,
    ];
    const result = await run(chromium, args);
    let size = 0;
    try {
      size = statSync(printed).size;
    } catch {
      size = 0;
    }
    if (size === 0) {
      const detail = result.stderr.trim().split('\n').slice(-3).join(' ');
      throw new DeckError(`Chromium did not produce the PDF (exit ${result.code})${detail ? `: ${detail}` : ''}`);
    }
    copyFileSync(printed, outputPath);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
