// Loaded into every Node.js process of a confined run that may use the
// network (the run names it in NODE_OPTIONS). Such a run reaches the network
// only through the checking proxy its proxy variables name, and Node before
// version 24 ignores those variables: fetch, and the http and https modules'
// default agents, are pointed at the proxy here, so a skill's plain
// `fetch(url)` or `https.get(url)` works without the skill doing anything.
'use strict';

const env = process.env;
const proxy = env.HTTPS_PROXY || env.https_proxy || env.HTTP_PROXY || env.http_proxy || env.ALL_PROXY || env.all_proxy;

if (proxy) {
  // fetch (and whatever else is built on undici, Node's own included) asks
  // the global dispatcher, kept under this symbol. The proxy's dispatcher is
  // made at the first request: most processes of a run never make one, and
  // loading undici costs each of them tens of milliseconds.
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
      const { ProxyAgent } = require('undici');
      const agent = new ProxyAgent(proxy);
      globalThis[key] = agent;
      return agent;
    },
    set: settle,
  });

  const http = require('node:http');
  const https = require('node:https');
  const { HttpProxyAgent } = require('http-proxy-agent');
  const { HttpsProxyAgent } = require('https-proxy-agent');
  http.globalAgent = new HttpProxyAgent(proxy);
  https.globalAgent = new HttpsProxyAgent(proxy);
}
