// The compiled-in browser worker script and its installation into the
// project folder.
#include "skills/builtins/browser_worker.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/embedded_files.h"
#include "platform/dirs.h"
#include "platform/ids.h"
#include "platform/os_error.h"
#include "skills/zip_extract.h"

namespace skills::builtins {

namespace {

// The worker prefers the system's Chromium (found on PATH) and falls back to
// the library's own downloaded browser. The sandbox is dropped only for root,
// where Chromium refuses to start with it. Every path out of the script
// prints exactly one JSON object and exits with status 0, so the program can
// tell the worker's own failures from a crash.
//
// The model chooses the address, perhaps on a stranger's word, so the browser
// must not reach this machine or its network. Every connection the browser
// makes (navigations, redirects, sub-requests, websockets) goes through a
// small proxy inside the worker, which resolves the name itself, checks each
// address against the program's rule (handed over in the input as data) and
// connects only to an address it checked, so DNS cannot route around it.
// UDP outside the proxy (WebRTC) is switched off, and the browser's own
// background services are kept from calling out (see CHROMIUM_ARGS).
constexpr std::string_view kScript = R"JS('use strict';
const fs = require('fs');
const path = require('path');
const net = require('net');
const http = require('http');
const dns = require('dns');

const BLOCKED_TYPES = new Set(['image', 'media', 'font']);
const VIEWPORT = { width: 1365, height: 900 };
const BODY_TEXT_TIMEOUT_MS = 3000;
const CHROMIUM_NAMES = ['chromium', 'chromium-browser'];
// Chromium's own services the switches below do not silence (the account
// list of the sign-in, an on-demand component install and what it
// downloads, network time, push messaging). They are sent around the proxy
// to the browser's own resolver, which finds no address for any name, so
// they end inside the browser without a byte leaving it.
const BROWSER_SERVICE_HOSTS = [
  'accounts.google.com',
  'update.googleapis.com',
  'edgedl.me.gvt1.com',
  'clients2.google.com',
  'android.clients.google.com',
  'mtalk.google.com',
];
const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-extensions',
  '--disable-domain-reliability',
  '--disable-client-side-phishing-detection',
  '--disable-breakpad',
  '--metrics-recording-only',
  '--no-pings',
  '--no-default-browser-check',
  '--force-webrtc-ip-handling-policy=disable_non_proxied_udp',
  // Every connection goes through the proxy, loopback included; only the
  // service hosts above go direct, and nothing the browser resolves itself
  // has an address. Given here, after the library's own list, so neither a
  // library version nor a variable of the environment can change it.
  `--proxy-bypass-list=<-loopback>;${BROWSER_SERVICE_HOSTS.join(';')}`,
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

function readInput() {
  return new Promise((resolve, reject) => {
    const chunks = [];
    process.stdin.on('data', (chunk) => chunks.push(chunk));
    process.stdin.on('error', reject);
    process.stdin.on('end', () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      } catch (error) {
        reject(error);
      }
    });
  });
}

function projectRoot(input) {
  if (input && typeof input.projectRoot === 'string' && input.projectRoot) return input.projectRoot;
  return process.cwd();
}

function installHint(zh, root, command) {
  const folder = JSON.stringify(root);
  return zh ? `请在项目目录执行：cd ${folder} && ${command}` : `Run in the project directory: cd ${folder} && ${command}`;
}

function userMessage(error, input) {
  const message = error && typeof error.message === 'string' ? error.message : String(error);
  const zh = !(input && input.locale === 'en');
  const root = projectRoot(input);
  if (message.includes('Cannot find package') || message.includes('ERR_MODULE_NOT_FOUND')) {
    const first = installHint(zh, root, 'npm install playwright --save');
    const second = installHint(zh, root, 'npx playwright install chromium');
    return zh
      ? `浏览器自动化需要安装 Playwright 依赖，但当前项目没有找到 playwright。\n解决方法：\n1. ${first}\n2. ${second}\n3. 重启应用后重试。`
      : `Browser automation requires Playwright dependencies, but playwright was not found in this project.\nHow to fix:\n1. ${first}\n2. ${second}\n3. Restart the app and try again.`;
  }
  if (message.includes('Executable doesn') || message.includes('browserType.launch')) {
    const hint = installHint(zh, root, 'npx playwright install chromium');
    return zh
      ? `Playwright 已安装，但缺少 Chromium 浏览器运行时。\n解决方法：\n1. ${hint}\n2. 如果下载失败，请检查网络代理或稍后重试。\n3. 安装完成后重启应用或重新发起本次任务。`
      : `Playwright is installed, but the Chromium runtime is missing.\nHow to fix:\n1. ${hint}\n2. If the download fails, check your network proxy or try again later.\n3. Restart the app or rerun this task after installation.`;
  }
  return message;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6), or null.
function addressBytes(ip) {
  const bare = String(ip).replace(/^\[|\]$/g, '').split('%')[0];
  if (net.isIPv4(bare)) return [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, ...bare.split('.').map(Number)];
  if (!net.isIPv6(bare)) return null;
  // The URL serialiser writes every IPv6 address as hexadecimal groups.
  const host = new URL(`http://[${bare}]/`).hostname.slice(1, -1);
  const [head, tail] = host.includes('::') ? host.split('::') : [host, null];
  const front = head ? head.split(':') : [];
  const back = tail ? tail.split(':') : [];
  const fill = tail === null ? [] : new Array(8 - front.length - back.length).fill('0');
  return [...front, ...fill, ...back].flatMap((group) => {
    const value = parseInt(group, 16);
    return [value >> 8, value & 255];
  });
}

function parseRange(cidr) {
  const [address, bits] = cidr.split('/');
  const bytes = addressBytes(address);
  return { bytes, bits: Number(bits) + (net.isIPv4(address) ? 96 : 0) };
}

function inRange(bytes, range) {
  for (let bit = 0; bit < range.bits; bit += 8) {
    const width = Math.min(8, range.bits - bit);
    const mask = (0xff << (8 - width)) & 0xff;
    if ((bytes[bit / 8] & mask) !== (range.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// The program's address rule: `network` holds the refused ranges, the IPv6
// prefixes judged by the IPv4 address they carry, and the loopback ports a
// test registered as public servers.
function internalTest(network) {
  const rules = network || {};
  const refused = (rules.refused || []).map(parseRange);
  const embedded = (rules.embeddedV4 || []).map((entry) => ({ ...parseRange(entry.cidr), offset: entry.offset }));
  const publicPorts = new Set(rules.publicPorts || []);
  const loopback = ['127.0.0.0/8', '::1/128'].map(parseRange);
  const refusedBytes = (bytes) => refused.some((range) => inRange(bytes, range));
  return (ip, port) => {
    const bytes = addressBytes(ip);
    if (!bytes) return true;
    const carrier = embedded.find((range) => inRange(bytes, range));
    const internal = carrier
      ? refusedBytes([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, ...bytes.slice(carrier.offset, carrier.offset + 4)])
      : refusedBytes(bytes);
    if (!internal) return false;
    return !(publicPorts.has(Number(port)) && loopback.some((range) => inRange(bytes, range)));
  };
}

// The proxy every browser connection goes through. `notes` collects the
// addresses it turned down and the connections that failed, for the answer:
// behind a proxy the browser itself only sees an empty response.
function startGuardProxy(isInternal, notes) {
  const checkedAddress = async (host, port) => {
    const bare = host.replace(/^\[|\]$/g, '');
    const found = net.isIP(bare) ? [bare] : (await dns.promises.lookup(bare, { all: true, verbatim: true })).map((a) => a.address);
    const allowed = found.find((ip) => !isInternal(ip, port));
    if (allowed === undefined) {
      notes.refused.push(found.length && found[0] !== bare ? `${bare} (${found[0]})` : bare);
      return null;
    }
    return allowed;
  };
  const failed = (host, port, error) => notes.failed.push(`${host}:${port} ${(error && error.code) || error}`);
  const server = http.createServer((request, response) => {
    let target;
    try {
      target = new URL(request.url);
    } catch (_) {
      response.writeHead(400).end();
      return;
    }
    const port = Number(target.port) || 80;
    checkedAddress(target.hostname, port).then((ip) => {
      if (!ip) {
        response.writeHead(403, { 'content-type': 'text/plain; charset=utf-8' });
        response.end(`Blocked: ${target.hostname} is a local, private or reserved address.`);
        return;
      }
      const headers = { ...request.headers };
      delete headers['proxy-connection'];
      delete headers['proxy-authorization'];
      const upstream = http.request(
        { host: ip, port, method: request.method, path: `${target.pathname}${target.search}`, headers },
        (answer) => {
          response.writeHead(answer.statusCode, answer.rawHeaders);
          answer.pipe(response);
        });
      upstream.on('error', (error) => {
        failed(target.hostname, port, error);
        response.destroy();
      });
      request.pipe(upstream);
    }, (error) => {
      failed(target.hostname, port, error);
      response.destroy();
    });
  });
  server.on('connect', (request, client, head) => {
    const match = /^(\[[^\]]+\]|[^:]+):(\d+)$/.exec(request.url || '');
    client.on('error', () => {});
    if (!match) {
      client.end('HTTP/1.1 400 Bad Request\r\n\r\n');
      return;
    }
    const port = Number(match[2]);
    checkedAddress(match[1], port).then((ip) => {
      if (!ip) {
        client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
        return;
      }
      const upstream = net.connect({ host: ip, port }, () => {
        client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
        if (head && head.length) upstream.write(head);
        upstream.pipe(client);
        client.pipe(upstream);
      });
      upstream.on('error', (error) => {
        failed(match[1], port, error);
        client.destroy();
      });
      client.on('close', () => upstream.destroy());
    }, (error) => {
      failed(match[1], port, error);
      client.destroy();
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// What the proxy saw, as lines for the answer (empty when nothing happened).
function proxyNotes(notes, input) {
  const zh = !(input && input.locale === 'en');
  const lines = [];
  if (notes.refused.length > 0) {
    const list = [...new Set(notes.refused)].join(', ');
    lines.push(zh ? `已拒绝访问本机、内网或保留地址：${list}` : `Requests to local, private or reserved addresses were refused: ${list}`);
  }
  if (notes.failed.length > 0) {
    const list = [...new Set(notes.failed)].join(', ');
    lines.push(zh ? `连接失败：${list}` : `Connections failed: ${list}`);
  }
  return lines.join('\n');
}

function systemChromium() {
  const folders = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  for (const name of CHROMIUM_NAMES) {
    for (const folder of folders) {
      const candidate = path.join(folder, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        if (fs.statSync(candidate).isFile()) return candidate;
      } catch (_) {
        // not here
      }
    }
  }
  return undefined;
}

async function launch(proxy) {
  const { chromium } = await import('playwright-core');
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    headless: true,
    executablePath: systemChromium(),
    chromiumSandbox: !isRoot,
    args: CHROMIUM_ARGS,
    // The library also sends loopback addresses through the proxy.
    proxy: { server: `http://127.0.0.1:${proxy.address().port}` },
  });
}

async function blockHeavyResources(page) {
  try {
    await page.route('**/*', (route) => {
      const type = route.request().resourceType();
      const done = BLOCKED_TYPES.has(type) ? route.abort() : route.continue();
      Promise.resolve(done).catch(() => {});
    });
  } catch (_) {
    // pages load the same without the filter, only slower
  }
}

async function act(page, input) {
  const action = input.action;
  const timeout = input.timeoutMs;
  let partial = false;
  let warning = '';
  try {
    await page.goto(input.url, { waitUntil: 'domcontentloaded', timeout });
  } catch (error) {
    if (action !== 'open' && action !== 'text') throw error;
    partial = true;
    warning = userMessage(error, input);
  }
  if (input.waitForSelector) await page.waitForSelector(input.waitForSelector, { timeout });
  if (action === 'click') {
    await page.click(input.selector, { timeout });
    await page.waitForLoadState('domcontentloaded').catch(() => {});
  } else if (action === 'type') {
    await page.fill(input.selector, input.text);
  } else if (action === 'screenshot') {
    fs.mkdirSync(path.dirname(input.outputPath), { recursive: true });
    await page.screenshot({ path: input.outputPath, fullPage: true });
  }
  return { partial, warning };
}

// The first `max` UTF-16 code units, less a leading surrogate left alone at
// the cut: a lone surrogate is no character and would make the answer
// unreadable as JSON text.
function cutText(text, max) {
  const cut = text.slice(0, max);
  const last = cut.length > 0 ? cut.charCodeAt(cut.length - 1) : 0;
  if (cut.length < text.length && last >= 0xd800 && last <= 0xdbff) return cut.slice(0, -1);
  return cut;
}

async function readPage(page, input) {
  let title = '';
  try {
    title = await page.title();
  } catch (_) {
    title = '';
  }
  let text = '';
  try {
    text = await page.locator('body').innerText({ timeout: BODY_TEXT_TIMEOUT_MS });
  } catch (_) {
    text = '';
  }
  return { title, text: cutText(text, input.maxTextChars) };
}

async function run() {
  let input;
  let browser;
  let proxy;
  const notes = { refused: [], failed: [] };
  try {
    input = await readInput();
    proxy = await startGuardProxy(internalTest(input.network), notes);
    browser = await launch(proxy);
    const page = await browser.newPage({ viewport: VIEWPORT });
    page.setDefaultTimeout(input.timeoutMs);
    await blockHeavyResources(page);
    let { partial, warning } = await act(page, input);
    const { title, text } = await readPage(page, input);
    const seen = proxyNotes(notes, input);
    if (notes.refused.length > 0) partial = true;
    if (partial && seen) warning = [warning, seen].filter(Boolean).join('\n');
    const screenshot = input.action === 'screenshot' ? input.outputPath : null;
    return { ok: true, title, url: page.url(), text, screenshot, partial, warning };
  } catch (error) {
    const seen = proxyNotes(notes, input);
    const message = userMessage(error, input);
    return { ok: false, message: seen ? `${message}\n${seen}` : message };
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (proxy) proxy.close();
  }
}

if (require.main === module) {
  run().then((answer) => {
    process.stdout.write(JSON.stringify(answer), () => process.exit(0));
  });
} else {
  module.exports = { internalTest, launch };
}
)JS";

Result<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(oserr::text(errno));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Status write_text(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail(oserr::text(errno));
  out << text;
  out.close();
  if (!out) return fail(oserr::text(errno));
  return {};
}

}  // namespace

std::string_view browser_worker_script() { return kScript; }

Result<std::filesystem::path> install_browser_worker(const std::filesystem::path& project_root) {
  std::filesystem::path file = project_root / std::string(kBrowserWorkerFileName);
  auto current = read_text(file);
  if (current.ok() && current.value() == kScript) return file;

  TRY(dirs::create_dir_all(project_root));
  std::filesystem::path temporary = project_root / ("." + std::string(kBrowserWorkerFileName) + "-" + ids::new_uuid());
  if (auto written = write_text(temporary, kScript); !written.ok()) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fail(written.error());
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fail(oserr::text(error.value()));
  }
  return file;
}

Status install_browser_library(const std::filesystem::path& project_root, bool is_zh) {
  namespace fs = std::filesystem;
  const fs::path modules = project_root / "node_modules";
  const fs::path library = modules / "playwright-core";
  std::error_code error;
  if (fs::exists(library / "package.json", error)) return {};
  const std::string archive = TRY(embedded_files::read(kBrowserLibraryArchive));
  TRY(dirs::create_dir_all(modules));
  const fs::path staging = modules / (".playwright-core-" + ids::new_uuid());
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  if (auto unpacked = install::extract_zip_entries(archive, staging, kBrowserLibraryMaxBytes, is_zh); !unpacked.ok()) {
    cleanup();
    return unpacked;
  }
  // A folder left by an unpack that never finished holds no package.json.
  fs::remove_all(library, error);
  fs::rename(staging / "playwright-core", library, error);
  cleanup();
  if (error && !fs::exists(library / "package.json")) return fail(oserr::text(error.value()));
  return {};
}

}  // namespace skills::builtins
