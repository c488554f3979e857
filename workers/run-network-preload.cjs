// Loaded into every Node.js process of a confined run that may use the
// network (the run names it in NODE_OPTIONS). Such a run reaches the network
// only through the checking proxy its proxy variables name, and Node before
// version 24 ignores those variables: fetch, and the http and https modules,
// are pointed at the proxy here, so a skill's plain `fetch(url)` or
// `https.get(url)` works without the skill doing anything, in every form
// those interfaces take (a URL string or object, options with host and path
// fields, `agent: false`, an agent of the skill's own).
//
// Nothing here may throw at a skill's call: a fault of this file would be
// taken for the skill's, or for a site's.
'use strict';

const env = process.env;
const proxy = env.HTTPS_PROXY || env.https_proxy || env.HTTP_PROXY || env.http_proxy || env.ALL_PROXY || env.all_proxy;

// A refusal of the proxy as an error whose message is the proxy's own words
// (the address and the reason, in the user's language). Its stack is the
// message alone: the frames would all be inside this file and undici, and a
// skill that lets the error escape would print them instead of the reason.
function proxyRefusal(status, words, authority) {
  const message =
    words ||
    (status
      ? `The run's proxy answered ${status} for ${authority}`
      : `The run's proxy ended the connection for ${authority} without an answer`);
  const error = new Error(message);
  error.code = 'EPROXYREFUSED';
  error.status = status;
  error.stack = `Error: ${message}`;
  return error;
}

if (proxy) {
  const net = require('node:net');
  const tls = require('node:tls');
  const http = require('node:http');
  const https = require('node:https');
  const proxyUrl = new URL(proxy);
  const proxyHost = proxyUrl.hostname.replace(/^\[(.*)\]$/, '$1');
  const proxyPort = Number(proxyUrl.port) || 80;

  // A tunnel through the proxy for undici (fetch): CONNECT host:port, then
  // TLS inside it for https. undici's own proxy agent drops the proxy's
  // answer on a refusal and reports only its status; here the answer's text
  // becomes the error, so the reason reaches the skill.
  const kMaxHead = 64 * 1024;
  function openTunnel(options, callback) {
    let settled = false;
    const finish = (error, socket) => {
      if (settled) return;
      settled = true;
      callback(error, socket);
    };
    try {
      const secure = options.protocol === 'https:';
      const host = String(options.hostname || options.host || '').replace(/^\[(.*)\]$/, '$1');
      const port = Number(options.port) || (secure ? 443 : 80);
      const authority = net.isIPv6(host) ? `[${host}]:${port}` : `${host}:${port}`;
      const socket = net.connect({ host: proxyHost, port: proxyPort });
      let received = Buffer.alloc(0);
      let refused = null; // { status, head end, length }
      const fail = (error) => {
        socket.destroy();
        finish(error);
      };
      socket.once('error', fail);
      socket.once('connect', () => socket.write(`CONNECT ${authority} HTTP/1.1\r\nHost: ${authority}\r\n\r\n`));
      const refusalDone = () => {
        const body = received.subarray(refused.end, refused.length === null ? undefined : refused.end + refused.length);
        fail(proxyRefusal(refused.status, body.toString('utf8').trim(), authority));
      };
      socket.on('end', () => {
        if (refused) return refusalDone();
        fail(proxyRefusal(0, '', authority));
      });
      const onData = (chunk) => {
        received = Buffer.concat([received, chunk]);
        if (refused) {
          if (refused.length !== null && received.length >= refused.end + refused.length) refusalDone();
          return;
        }
        const end = received.indexOf('\r\n\r\n');
        if (end < 0) {
          if (received.length > kMaxHead) fail(proxyRefusal(0, '', authority));
          return;
        }
        const head = received.subarray(0, end).toString('latin1');
        const status = Number((head.split('\r\n')[0] || '').split(' ')[1]) || 0;
        if (status !== 200) {
          const length = /\r\ncontent-length:\s*(\d+)/i.exec(head);
          refused = { status, end: end + 4, length: length ? Number(length[1]) : null };
          return onData(Buffer.alloc(0));
        }
        socket.removeListener('data', onData);
        socket.removeListener('error', fail);
        socket.removeAllListeners('end');
        const rest = received.subarray(end + 4);
        if (rest.length > 0) socket.unshift(rest);
        if (!secure) return finish(null, socket);
        // The certificate is checked against the host asked for (`host` is
        // what the check names when there is no server name: an address).
        const servername = options.servername || (net.isIP(host) ? undefined : host);
        const secured = tls.connect({ socket, host, servername, ALPNProtocols: ['http/1.1'] });
        secured.once('secureConnect', () => finish(null, secured));
        secured.once('error', (error) => {
          secured.destroy();
          finish(error);
        });
      };
      socket.on('data', onData);
    } catch (error) {
      finish(error);
    }
  }

  // fetch (and whatever else is built on undici, Node's own included) asks
  // the global dispatcher, kept under this symbol. The dispatcher is made at
  // the first request: most processes of a run never make one, and loading
  // undici costs each of them tens of milliseconds.
  const key = Symbol.for('undici.globalDispatcher.1');
  const settle = (value) =>
    Object.defineProperty(globalThis, key, { value, writable: true, configurable: true, enumerable: false });
  Object.defineProperty(globalThis, key, {
    configurable: true,
    enumerable: false,
    get() {
      // undici looks for a dispatcher as it loads and sets its own where
      // there is none; ours replaces it.
      settle(undefined);
      const { Agent } = require('undici');
      const agent = new Agent({ connect: openTunnel });
      globalThis[key] = agent;
      return agent;
    },
    set: settle,
  });

  // The http and https modules. Agents of these classes go through the
  // proxy whatever options they are made with: Node answers `agent: false`
  // by making a new agent of the default agent's class, with no argument.
  const { HttpProxyAgent } = require('http-proxy-agent');
  const { HttpsProxyAgent } = require('https-proxy-agent');
  class RunHttpAgent extends HttpProxyAgent {
    constructor(options) {
      super(proxy, options);
    }
  }
  class RunHttpsAgent extends HttpsProxyAgent {
    constructor(options) {
      super(proxy, options);
    }
  }
  http.globalAgent = new RunHttpAgent();
  https.globalAgent = new RunHttpsAgent();

  // An agent of the skill's own (`new http.Agent({ keepAlive: true })`, an
  // https agent with its own certificate authority) would connect straight
  // to the address, which reaches nothing in the run: its requests go
  // through a proxy agent made with the same options instead, one per agent.
  // An agent that already speaks to a proxy (it names one) is left alone.
  const replacements = new WeakMap();
  function throughProxy(agent, Kind) {
    if (agent === undefined || agent === null || agent === false) return agent;
    if (typeof agent !== 'object' || agent instanceof RunHttpAgent || agent instanceof RunHttpsAgent) return agent;
    if (agent.proxy !== undefined) return agent;
    let replacement = replacements.get(agent);
    if (!replacement) {
      const options = agent.options && typeof agent.options === 'object' ? { ...agent.options } : {};
      delete options.path; // a socket path would not be the proxy's
      replacement = new Kind(options);
      replacements.set(agent, replacement);
    }
    return replacement;
  }

  // The arguments of request() and get() with the options' agent made to
  // go through the proxy: (url[, options][, callback]) where url is a
  // string or a URL object, or (options[, callback]). The caller's objects
  // are never changed.
  function withProxyAgent(args, Kind) {
    const out = Array.from(args);
    const at = typeof out[0] === 'string' || out[0] instanceof URL ? 1 : 0;
    const options = out[at];
    if (options === null || typeof options !== 'object' || options instanceof URL) return out;
    const agent = throughProxy(options.agent, Kind);
    if (agent !== options.agent) out[at] = { ...options, agent };
    return out;
  }

  for (const [module, Kind] of [
    [http, RunHttpAgent],
    [https, RunHttpsAgent],
  ]) {
    const request = module.request;
    module.request = function request_(...args) {
      let fixed = args;
      try {
        fixed = withProxyAgent(args, Kind);
      } catch {
        // Node reports what is wrong with the arguments better.
      }
      return request.apply(this, fixed);
    };
    // get() calls the module's own request, not the property: it is made
    // again on the one above, as Node makes it.
    module.get = function get(...args) {
      const req = module.request(...args);
      req.end();
      return req;
    };
  }
}
