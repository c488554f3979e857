// Prints an HTML document to PDF with the system's Chromium (Debian's
// "chromium" package), headless, in a throw-away profile. The page is the
// model's: a style sheet or a picture in it may name any file or address.
// The program runs this script confined (no network, nothing readable
// outside the deck's folder and the system), which is the boundary; the
// page itself is also held to the page's own folder and data: URLs by
// answering every request it makes here, through the browser's debugging
// pipe, so a refused address is never even asked for.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { DeckError } from './deck_model.mjs';
import { writeOutput } from './output_file.mjs';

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

/** Whether the page in `folder` may load `url`: data: URLs, and files
 *  beneath the page's own folder named without any trick of the path. */
export function requestAllowed(url, folder) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol === 'data:') return true;
  if (parsed.protocol !== 'file:' || (parsed.host !== '' && parsed.host !== 'localhost')) return false;
  let file;
  try {
    file = fileURLToPath(parsed);
  } catch {
    return false;
  }
  const relative = path.relative(folder, path.resolve(file));
  if (relative === '' || relative.startsWith('..') || path.isAbsolute(relative)) return false;
  // A link inside the folder could still lead out of it.
  try {
    const real = path.relative(realpathSync(folder), realpathSync(file));
    return real !== '' && !real.startsWith('..') && !path.isAbsolute(real);
  } catch {
    // Missing: the browser finds nothing there either.
    return true;
  }
}

// The debugging protocol over the pipe Chromium opens on its descriptors 3
// (it reads) and 4 (it writes): JSON messages each ended by a NUL byte.
class Pipe {
  constructor(child) {
    this.writer = child.stdio[3];
    this.next = 1;
    this.pending = new Map();
    this.listeners = [];
    this.buffer = Buffer.alloc(0);
    this.closed = null;
    child.stdio[4].on('data', (chunk) => this.receive(chunk));
    child.stdio[4].on('error', () => {});
    this.writer.on('error', () => {});
  }

  receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    let end;
    while ((end = this.buffer.indexOf(0)) >= 0) {
      const text = this.buffer.subarray(0, end).toString('utf8');
      this.buffer = this.buffer.subarray(end + 1);
      let message;
      try {
        message = JSON.parse(text);
      } catch {
        continue;
      }
      if (message.id !== undefined && this.pending.has(message.id)) {
        const { resolve, reject } = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (message.error) reject(new DeckError(`Chromium refused ${message.error.message || 'a request'}`));
        else resolve(message.result || {});
      } else if (message.method) {
        for (const listener of this.listeners) listener(message);
      }
    }
  }

  send(method, params = {}, sessionId = undefined) {
    if (this.closed) return Promise.reject(this.closed);
    const id = this.next++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.writer.write(`${JSON.stringify(message)}\0`);
    });
  }

  on(listener) {
    this.listeners.push(listener);
  }

  fail(error) {
    this.closed = error;
    for (const { reject } of this.pending.values()) reject(error);
    this.pending.clear();
  }
}

// Opens `pageUrl` in a new tab with every request answered by
// requestAllowed, waits for it to load and prints it; the PDF's bytes.
async function printThroughPipe(pipe, pageUrl, folder) {
  const { targetId } = await pipe.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await pipe.send('Target.attachToTarget', { targetId, flatten: true });
  let loaded;
  // Only the deck's own load counts, not a late one of the blank page.
  let navigating = false;
  const loadedPromise = new Promise((resolve) => {
    loaded = resolve;
  });
  pipe.on((message) => {
    if (message.sessionId !== sessionId) return;
    if (message.method === 'Fetch.requestPaused') {
      const { requestId, request } = message.params;
      const answer = requestAllowed(request.url, folder)
        ? pipe.send('Fetch.continueRequest', { requestId }, sessionId)
        : pipe.send('Fetch.failRequest', { requestId, errorReason: 'BlockedByClient' }, sessionId);
      answer.catch(() => {});
    } else if (message.method === 'Page.loadEventFired' && navigating) {
      loaded();
    }
  });
  await pipe.send('Fetch.enable', { patterns: [{ urlPattern: '*' }] }, sessionId);
  await pipe.send('Page.enable', {}, sessionId);
  navigating = true;
  await pipe.send('Page.navigate', { url: pageUrl }, sessionId);
  await loadedPromise;
  // Fonts and pictures the style sheets name arrive after the load event.
  await pipe.send('Runtime.evaluate', { expression: 'document.fonts.ready.then(() => true)', awaitPromise: true },
    sessionId);
  const { data } = await pipe.send('Page.printToPDF', { preferCSSPageSize: true, printBackground: true,
    displayHeaderFooter: false }, sessionId);
  await pipe.send('Browser.close').catch(() => {});
  return Buffer.from(data, 'base64');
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
  const pageFolder = path.join(work, 'page');
  try {
    const page = path.join(pageFolder, 'deck.html');
    // A folder of the page's own: the profile beside it stays out of the
    // page's reach.
    mkdirSync(pageFolder);
    writeFileSync(page, html);
    // Chromium's own sandbox needs namespaces the program's confinement
    // refuses; the confinement the program runs this script in holds the
    // browser instead. Its zygote and its GPU process insist on reading all
    // of /proc, which a confined run without namespaces cannot: helper
    // processes start directly and the GPU work stays in the browser (else
    // each GPU start crashes and is retried for seconds).
    const args = [
      '--headless',
      '--no-sandbox',
      '--no-zygote',
      '--in-process-gpu',
      '--disable-gpu',
      '--disable-dev-shm-usage',
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-extensions',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-crash-reporter',
      '--disable-breakpad',
      '--host-resolver-rules=MAP * ~NOTFOUND',
      `--user-data-dir=${path.join(work, 'profile')}`,
      '--remote-debugging-pipe',
      'about:blank',
    ];
    const child = spawn(chromium, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      if (stderr.length < 8192) stderr += chunk.toString('utf8');
    });
    const pipe = new Pipe(child);
    const ended = new Promise((resolve) => {
      child.on('error', (error) => {
        pipe.fail(new DeckError(`Chromium could not start: ${error.message}`));
        resolve();
      });
      child.on('close', (code, signal) => {
        const detail = stderr.trim().split('\n').slice(-3).join(' ');
        const exit = signal ? -1 : code;
        pipe.fail(new DeckError(`Chromium did not produce the PDF (exit ${exit})${detail ? `: ${detail}` : ''}`));
        resolve();
      });
    });
    let timer;
    const timeout = new Promise((_, reject) => {
      const late = new DeckError(`Chromium did not print the PDF within ${PRINT_TIMEOUT_MS / 1000} seconds`);
      timer = setTimeout(() => reject(late), PRINT_TIMEOUT_MS);
    });
    let pdf;
    try {
      pdf = await Promise.race([printThroughPipe(pipe, pathToFileURL(page).href, pageFolder), timeout]);
    } finally {
      clearTimeout(timer);
      child.kill('SIGKILL');
      await ended;
    }
    if (!pdf || pdf.length === 0) throw new DeckError('Chromium did not produce the PDF');
    // Written whole or not at all, so a failed print leaves an earlier
    // file at the output path as it was.
    await writeOutput(outputPath, pdf);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
