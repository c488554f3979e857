// Feishu long-connection worker: keeps the Feishu open platform's persistent
// event connection for one application and forwards every message-receive
// event to the program's local webhook route, in the envelope the callback
// handler reads. It stores nothing and never answers a user itself. The
// application id and the local route come in the environment; the secrets
// on standard input (secret-handover.cjs). The build bundles this file with
// the SDK into one script that runs with no package beside it.
'use strict';

const { readHandover } = require('./secret-handover.cjs');
// First, before the SDK is even loaded: the secrets wait on standard input.
const secrets = readHandover();

const lark = require('@larksuiteoapi/node-sdk');

function requiredEnv(key) {
  const value = (process.env[key] || '').trim();
  if (!value) {
    process.stderr.write(`missing required environment variable: ${key}\n`);
    process.exit(2);
  }
  return value;
}

const appId = requiredEnv('FEISHU_APP_ID');
const appSecret = secrets.required('appSecret');
const webhookUrl = requiredEnv('VELTRIN_FEISHU_WEBHOOK_URL');
const verificationToken = secrets.optional('verificationToken');
const encryptKey = secrets.optional('encryptKey');
// The local route answers this launch's worker token only.
const workerToken = secrets.optional('workerToken');
// Tests point the connection at a stand-in for the open platform.
const domain = (process.env.VELTRIN_FEISHU_DOMAIN || '').trim() || lark.Domain.Feishu;

const BANNER = 'Receive events/callbacks through persistent connection';
const BANNER_LINE = 'Persistent connection is enabled; event subscription mode is Receive events/callbacks through persistent connection.';

function flattenLogArgs(args) {
  const out = [];
  for (const arg of args) {
    if (Array.isArray(arg)) {
      out.push(...flattenLogArgs(arg));
    } else if (arg instanceof Error) {
      out.push(arg.message || String(arg));
    } else if (arg !== null && typeof arg === 'object') {
      try {
        out.push(JSON.stringify(arg));
      } catch {
        out.push(String(arg));
      }
    } else {
      out.push(arg);
    }
  }
  return out;
}

function normalizeLogArgs(args) {
  const joined = flattenLogArgs(args)
    .map((item) => String(item).trim())
    .filter(Boolean)
    .join(' ');
  if (!joined) return '';
  if (joined.includes(BANNER)) return BANNER_LINE;
  return joined.replace(/\\n/g, ' ').replace(/\s+/g, ' ').trim();
}

function writeLog(level, args) {
  const message = normalizeLogArgs(args);
  if (!message) return;
  const line = `[worker ${level}] ${message}\n`;
  if (level === 'info') process.stdout.write(line);
  else process.stderr.write(line);
}

const logger = {
  error: (...args) => writeLog('error', args),
  warn: (...args) => writeLog('warn', args),
  info: (...args) => writeLog('info', args),
  debug: () => {},
  trace: () => {},
};

async function forwardEvent(data) {
  const message = data && data.message ? data.message : {};
  const envelope = {
    schema: '2.0',
    header: {
      event_id: message.message_id || data.event_id || '',
      event_type: 'im.message.receive_v1',
      token: verificationToken,
    },
    event: data,
  };
  const headers = { 'content-type': 'application/json' };
  if (workerToken) headers['X-Veltrin-Worker-Token'] = workerToken;
  const response = await fetch(webhookUrl, { method: 'POST', headers, body: JSON.stringify(envelope) });
  if (!response.ok) {
    const body = await response.text().catch(() => '');
    throw new Error(`local webhook returned HTTP ${response.status}: ${body}`);
  }
  return {};
}

let client = null;

async function main() {
  client = new lark.WSClient({
    appId,
    appSecret,
    domain,
    logger,
    loggerLevel: lark.LoggerLevel.info,
    autoReconnect: true,
  });
  const dispatcher = new lark.EventDispatcher({
    verificationToken,
    encryptKey,
    logger,
    loggerLevel: lark.LoggerLevel.warn,
  }).register({ 'im.message.receive_v1': forwardEvent });
  await client.start({ eventDispatcher: dispatcher });
}

function shutdown() {
  process.stdout.write('stopping\n');
  if (client && typeof client.close === 'function') {
    try {
      client.close({ force: true });
    } catch {
      // closing is best effort on the way out
    }
  }
  process.exit(0);
}

process.on('SIGINT', shutdown);
process.on('SIGTERM', shutdown);

main().catch((error) => {
  process.stderr.write(`startup failed: ${error && error.message ? error.message : error}\n`);
  process.exit(1);
});
