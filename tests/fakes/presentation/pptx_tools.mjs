// A stand-in for the deck tools script: reads one JSON payload from standard
// input and answers the way the payload's "stubMode" asks, so tests can see
// what the program sent and how it reads each kind of answer.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';

function readAll() {
  return new Promise((resolve) => {
    const chunks = [];
    process.stdin.on('data', (chunk) => chunks.push(chunk));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

const raw = await readAll();
const payload = JSON.parse(raw);
const answer = (object) => process.stdout.write(JSON.stringify(object) + '\n');

switch (payload.stubMode) {
  case 'fail':
    answer({ ok: false, error: 'the deck could not be built' });
    break;
  case 'exit1':
    answer({ ok: true, message: 'never read' });
    process.exitCode = 1;
    break;
  case 'flood':
    process.stdout.write('x'.repeat(30000) + '\n');
    answer({ ok: true });
    break;
  case 'hang': {
    // A grandchild in the same process group, then wait for ever.
    const sleeper = spawn('sleep', ['300'], { stdio: 'ignore' });
    writeFileSync(payload.pidFile, `${sleeper.pid}\n`);
    setInterval(() => {}, 1000);
    break;
  }
  default:
    // Progress lines first, blank lines after: only the result line counts.
    process.stdout.write('progress: building\r\n');
    answer({ ok: true, message: JSON.stringify({ stdin: raw, cwd: process.cwd() }) });
    process.stdout.write('\n  \n');
}
