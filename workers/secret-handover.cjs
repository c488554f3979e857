// The secrets a channel worker's launcher hands it: one line of JSON on
// standard input, followed by the end of the input. They never travel in the
// environment, which every process of the same user can read through /proc
// for as long as the worker runs. Read once, synchronously, before the worker
// does anything else.
'use strict';

const fs = require('node:fs');

// The launcher writes a few short values; anything longer is not theirs.
const MAX_LINE_BYTES = 1024 * 1024;
// An input left open and non-blocking must not hold the start for ever.
const READ_TIME_LIMIT_MS = 10000;

function pause(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// The bytes of standard input up to its first line feed or its end.
function readLine() {
  const chunks = [];
  let size = 0;
  const buffer = Buffer.alloc(65536);
  const deadline = Date.now() + READ_TIME_LIMIT_MS;
  for (;;) {
    let count;
    try {
      count = fs.readSync(0, buffer, 0, buffer.length, null);
    } catch (error) {
      if (error && error.code === 'EAGAIN' && Date.now() < deadline) {
        pause(10);
        continue;
      }
      if (error && (error.code === 'EOF' || error.code === 'EAGAIN' || error.code === 'EBADF')) break;
      throw error;
    }
    if (count === 0) break;
    const piece = Buffer.from(buffer.subarray(0, count));
    const end = piece.indexOf(10);
    chunks.push(end < 0 ? piece : piece.subarray(0, end));
    size += piece.length;
    if (end >= 0 || size > MAX_LINE_BYTES) break;
  }
  return Buffer.concat(chunks).toString('utf8');
}

function stop(message) {
  process.stderr.write(`${message}\n`);
  process.exit(2);
}

// The handed-over settings: `required(key)` and `optional(key)` give the
// trimmed text of a key (a value that is no text counts as missing);
// `required` ends the process with code 2 when it is missing or empty.
function readHandover() {
  const line = readLine().trim();
  let settings = {};
  if (line) {
    try {
      settings = JSON.parse(line);
    } catch {
      settings = null;
    }
    if (!settings || typeof settings !== 'object' || Array.isArray(settings)) {
      stop('settings on standard input are not a JSON object');
    }
  }
  const optional = (key) => (typeof settings[key] === 'string' ? settings[key].trim() : '');
  const required = (key) => optional(key) || stop(`missing required setting on standard input: ${key}`);
  return { required, optional };
}

module.exports = { readHandover };
