// The model provider of bench/endless_stream.mjs, in a process of its own so
// that its buffers do not count toward the program's memory. Every streamed
// chat completion gets, as fast as the program reads it:
//   MODE=endless   pieces of PIECE_BYTES characters, one event each, forever
//   MODE=hugeline  one "data:" line carrying LINE_MB megabytes of text, then
//                  silence with the stream left open
// Any other request gets a short JSON completion. Prints "port <n>" when it
// listens, then "stream <mode>" per streamed request and, when the program
// hangs up, "closed <bytes written>".
import http from 'node:http';

const MODE = process.env.MODE || 'endless';
const PIECE_BYTES = Number(process.env.PIECE_BYTES || 64);
const LINE_MB = Number(process.env.LINE_MB || 500);

function endless(response) {
  let written = 0;
  let index = 0;
  const piece = 'x'.repeat(PIECE_BYTES - 1);
  const pump = () => {
    while (!response.destroyed) {
      const event = `data: {"choices":[{"index":0,"delta":{"content":"${piece}${index++ % 10}"}}]}\n\n`;
      written += event.length;
      if (!response.write(event)) return response.once('drain', pump);
    }
  };
  response.on('close', () => process.stdout.write(`closed ${written}\n`));
  pump();
}

function hugeLine(response) {
  let written = 0;
  const block = 'y'.repeat(1 << 20);
  const total = LINE_MB;
  response.write('data: {"choices":[{"index":0,"delta":{"content":"');
  const pump = () => {
    while (!response.destroyed && written < total) {
      written++;
      if (!response.write(block)) return response.once('drain', pump);
    }
    // The line ends, and the stream stays open with nothing more to say.
    if (!response.destroyed && written === total) {
      written++;
      response.write('"}}]}\n\n');
    }
  };
  response.on('close', () => process.stdout.write(`closed ${Math.min(written, total)} MB\n`));
  pump();
}

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    let body = {};
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      body = {};
    }
    if (body.stream !== true) {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }] }));
      return;
    }
    process.stdout.write(`stream ${MODE}\n`);
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    if (MODE === 'hugeline') hugeLine(response);
    else endless(response);
  });
});

server.listen(0, '127.0.0.1', () => process.stdout.write(`port ${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
