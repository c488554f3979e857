// The model provider of bench_long_conversation, in a process of its own so
// that its request log and connections do not count toward the program's
// memory. Answers every streamed chat completion at once with a reply of
// about 1,200 characters and its usage, every other completion (the
// background summary) with a summary text. Prints "port <n>" when it
// listens, then one line per completion request as it arrives:
// "stream <monotonic ns>" or "complete <monotonic ns>" (the same clock as
// the bench's steady clock).
import http from 'node:http';

const SENTENCE =
  'The harbour lights came on one by one while the tide turned, and the keeper wrote down what the evening had brought. ';
const REPLY = SENTENCE.repeat(10);
const PIECES = 10;
const SUMMARY = 'Summary of the earlier conversation: the keeper, the harbour and the evenings. '.repeat(12);

function sse(response, payload) {
  response.write(`data: ${typeof payload === 'string' ? payload : JSON.stringify(payload)}\n\n`);
}

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const arrived = process.hrtime.bigint();
    let body = {};
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      body = {};
    }
    const streamed = body.stream === true;
    process.stdout.write(`${streamed ? 'stream' : 'complete'} ${arrived}\n`);
    if (!streamed) {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: SUMMARY } }] }));
      return;
    }
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    const size = Math.ceil(REPLY.length / PIECES);
    for (let at = 0; at < REPLY.length; at += size) {
      sse(response, { choices: [{ index: 0, delta: { content: REPLY.slice(at, at + size) } }] });
    }
    sse(response, { choices: [], usage: { prompt_tokens: 900, completion_tokens: 300, total_tokens: 1200 } });
    sse(response, '[DONE]');
    response.end();
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
