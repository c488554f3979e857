// A small MCP server for tests: JSON-RPC 2.0 lines on standard input and
// output, no packages. It answers "initialize", "tools/list" and
// "tools/call", and misbehaves on request as a script says.
//
//   node mcp_server.mjs '<script JSON>'
//
// Script members (all optional):
//   tools        the "tools" array of tools/list (default: echo, env, argv, pids)
//   listResult   the whole result of tools/list instead
//   callResults  {toolName: result} answered by tools/call for that tool
//   errors       {method: errorObject} answered as "error" for that method
//   before       raw lines written before every answer (plain text, other ids,
//                notifications); the text "$ID" is replaced by the request id
//   stderrBytes  bytes written to standard error before every answer
//   hang         methods that are read and never answered
//   holdUntil    {method: file}: that method is answered only once the file
//                exists, so a test decides when the answer comes
//   crash        methods on which the server exits with code 7 at once
//   exitAtStart  {stderr, code}: write to standard error and exit at once
//   record       a file that receives every line read, one per line
//   spawnChild   start a long "sleep" grandchild (tool "pids" reports it)
//   chatter      {lines, bytes}: before every answer, `lines` notification
//                lines each carrying `bytes` characters
//   longLine     {method: {bytes, end}}: that method is answered with one
//                text item of `bytes` characters, written in 4 KiB pieces;
//                with end false the line never ends (the server then waits)
//   askRoots     methods before whose answer the server asks the client
//                "roots/list" and waits for the client's answer, which it
//                then answers with as one text item (the client's whole
//                response as JSON)
import { appendFileSync, existsSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const script = process.argv[2] ? JSON.parse(process.argv[2]) : {};

if (script.exitAtStart) {
  process.stderr.write(script.exitAtStart.stderr ?? '');
  process.exitCode = script.exitAtStart.code ?? 1;
} else {
  serve();
}

function serve() {
  let grandchild = null;
  if (script.spawnChild) grandchild = spawn('sleep', ['600'], { stdio: 'ignore' });

  const defaultTools = [
    { name: 'echo', description: 'Echo the arguments', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
    { name: 'env', description: 'Read one environment variable', inputSchema: { type: 'object' } },
    { name: 'argv', description: 'The server arguments' },
    { name: 'pids', description: 'Process ids of the server and its child' },
  ];

  const builtinCall = (name, args) => {
    switch (name) {
      case 'echo': return { content: [{ type: 'text', text: JSON.stringify(args) }] };
      case 'env': return { content: [{ type: 'text', text: process.env[args?.name] ?? '(unset)' }] };
      case 'argv': return { content: [{ type: 'text', text: JSON.stringify(process.argv.slice(3)) }] };
      case 'pids': return { content: [{ type: 'text', text: JSON.stringify({ pid: process.pid, child: grandchild?.pid ?? null }) }] };
      default: return { content: [{ type: 'text', text: `unknown tool ${name}` }], isError: true };
    }
  };

  const resultFor = (message) => {
    const params = message.params ?? {};
    switch (message.method) {
      case 'initialize':
        return { protocolVersion: params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'fake', version: '1' } };
      case 'tools/list':
        return script.listResult ?? { tools: script.tools ?? defaultTools };
      case 'tools/call':
        return script.callResults?.[params.name] ?? builtinCall(params.name, params.arguments);
      default:
        return undefined;
    }
  };

  const write = (text) => process.stdout.write(text + '\n');

  const askedRoots = new Map();
  const rl = createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    if (script.record) appendFileSync(script.record, line + '\n');
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message.id === undefined) return;  // a notification
    const method = message.method;
    if (method === undefined) {
      // The client's answer to a request of the server's.
      const waiting = askedRoots.get(message.id);
      askedRoots.delete(message.id);
      if (waiting) write(JSON.stringify({ jsonrpc: '2.0', id: waiting.id, result: { content: [{ type: 'text', text: JSON.stringify(message) }] } }));
      return;
    }
    if (script.askRoots?.includes(method)) {
      const id = 'roots-' + message.id;
      askedRoots.set(id, message);
      write(JSON.stringify({ jsonrpc: '2.0', id, method: 'roots/list' }));
      return;
    }
    if (script.crash?.includes(method)) process.exit(7);
    if (script.hang?.includes(method)) return;
    const gate = script.holdUntil?.[method];
    if (gate && !existsSync(gate)) {
      const timer = setInterval(() => {
        if (!existsSync(gate)) return;
        clearInterval(timer);
        answer(message);
      }, 20);
      return;
    }
    answer(message);
  });

  const writeLong = async (message, { bytes, end }) => {
    const whole = JSON.stringify({ jsonrpc: '2.0', id: message.id, result: { content: [{ type: 'text', text: '' }] } });
    const open = whole.indexOf('"text":"') + 8;
    const piece = 'w'.repeat(4096);
    const put = (text) => new Promise((resolve) => (process.stdout.write(text) ? resolve() : process.stdout.once('drain', resolve)));
    await put(whole.slice(0, open));
    for (let sent = 0; sent < bytes; sent += piece.length) await put(piece.slice(0, Math.min(piece.length, bytes - sent)));
    if (end) await put(whole.slice(open) + '\n');
  };

  const answer = (message) => {
    const method = message.method;
    const long = script.longLine?.[method];
    if (long) {
      writeLong(message, long);
      return;
    }
    if (script.stderrBytes) process.stderr.write('e'.repeat(script.stderrBytes - 1) + '\n');
    for (let i = 0; i < (script.chatter?.lines ?? 0); i++) {
      write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/message', params: { data: 'c'.repeat(script.chatter.bytes) } }));
    }
    for (const raw of script.before ?? []) write(raw.replaceAll('$ID', String(message.id)));
    const error = script.errors?.[method];
    if (error) {
      write(JSON.stringify({ jsonrpc: '2.0', id: message.id, error }));
      return;
    }
    const result = resultFor(message);
    if (result === undefined) {
      write(JSON.stringify({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } }));
      return;
    }
    write(JSON.stringify({ jsonrpc: '2.0', id: message.id, result }));
  };
}
