// A stand-in for the deck tools script: reads one JSON payload from standard
// input and answers the way the payload's "stubMode" asks, so tests can see
// what the program sent and how it reads each kind of answer.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { readFileSync, writeFileSync } from 'node:fs';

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
  case 'write':
  case 'plant': {
    // Writes the deck where it was told to, reporting where that was, where
    // the script ran and what the input held; "plant" then waits until the
    // test has opened the pipe "plantGo" and closed it again (the test puts a
    // link where the deck is to go meanwhile, as a process racing the move
    // would).
    writeFileSync(payload.outputPath, 'deck bytes');
    if (payload.stubMode === 'plant') readFileSync(payload.plantGo);
    const input = typeof payload.inputPath === 'string' && payload.inputPath.trim() ? payload.inputPath : null;
    answer({ ok: true, message: JSON.stringify({
      cwd: process.cwd(),
      inputFolder: input ? input.slice(0, input.lastIndexOf('/')) : null,
      input: input ? readFileSync(input, 'utf8') : null,
      written: `written to ${payload.outputPath}`,
      folder: payload.outputPath.slice(0, payload.outputPath.lastIndexOf('/')),
    }) });
    break;
  }
  case 'hang': {
    // A grandchild in the same process group, then wait for ever. Its
    // arguments carry the test's mark (sleep adds them up), so the test finds
    // it by them whatever its process id looks like from inside the run.
    const sleeper = spawn('sleep', ['300', payload.mark], { stdio: 'ignore' });
    writeFileSync(payload.pidFile, `${sleeper.pid}\n`);
    setInterval(() => {}, 1000);
    break;
  }
  case 'sockets': {
    // What the run may do with sockets: listen on one of its own in its
    // working folder, connect to that, to the test's socket, and to the
    // test's TCP port. Each answers "ok" or its error code.
    const attempt = (make) => new Promise((resolve) => {
      try {
        const socket = make();
        socket.once('error', (error) => resolve(error.code || String(error)));
        socket.once(socket instanceof net.Server ? 'listening' : 'connect', () => {
          socket.close ? socket.close() : socket.destroy();
          resolve('ok');
        });
      } catch (error) {
        resolve(error.code || String(error));
      }
    });
    const own = `${process.cwd()}/own.sock`;
    const server = net.createServer();
    const listened = await new Promise((resolve) => {
      server.once('error', (error) => resolve(error.code));
      server.listen(own, () => resolve('ok'));
    });
    const results = {
      listen: listened,
      connectOwn: await attempt(() => net.connect(own)),
      connectOutside: await attempt(() => net.connect(payload.outsideSocket)),
      connectTcp: await attempt(() => net.connect({ host: '127.0.0.1', port: payload.tcpPort })),
    };
    server.close();
    answer({ ok: true, message: JSON.stringify(results) });
    break;
  }
  default:
    // Progress lines first, blank lines after: only the result line counts.
    process.stdout.write('progress: building\r\n');
    answer({ ok: true, message: JSON.stringify({ stdin: raw, cwd: process.cwd() }) });
    process.stdout.write('\n  \n');
}
