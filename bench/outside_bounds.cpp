// What small hostile inputs cost the readers of outside bytes: wall time,
// CPU time and peak memory of each case, each run in a child process of its
// own so that its peak is its own.
//   pdf-*       a PDF of 3,000 pages drawing one shared, compressed content
//               stream of overlapping text lines (each page as costly as the
//               last), read as an attachment (12,000 characters kept) and as
//               an import (all of it)
//   mcp-*       one MCP answer of one long line, written in 64 KiB pieces
//   sse-line    one event-stream line of SSE_LINE_MB megabytes fed to the
//               line reader in 16 KiB pieces
//
// Usage: bench_outside_bounds [case ...] (default: all). Environment:
// SSE_LINE_MB (500), MCP_LINE_MB (200).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "chat/sse_reader.h"
#include "knowledge/file_extract.h"
#include "mcp/stdio_client.h"
#include "support/pdf_pages.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path work_dir() {
  static fs::path dir = [] {
    fs::path made = fs::temp_directory_path() / ("veltrin-bench-bounds-" + std::to_string(::getpid()));
    fs::create_directories(made);
    return made;
  }();
  return dir;
}

/// A 3,000-page PDF whose pages draw `lines` text lines stacked on 95
/// baselines; the overlap makes each page's layout cost grow with the square
/// of its lines, which is what made a few hundred kilobytes cost minutes.
fs::path hostile_pdf(int lines) {
  fs::path path = work_dir() / ("pages-" + std::to_string(lines) + ".pdf");
  if (fs::exists(path)) return path;
  std::mt19937 random(7);
  const char* words[] = {"ledger", "harbour", "quarterly", "north",    "figure", "river",
                         "account", "summary", "lantern",   "estimate", "column", "review"};
  std::string content;
  for (int i = 0; i < lines; ++i) {
    std::string line;
    for (int w = 0; w < 12; ++w) line += std::string(words[random() % 12]) + " ";
    content += "BT /F1 8 Tf 20 " + std::to_string(780 - (i % 95) * 8) + " Td (" + line + ") Tj ET\n";
  }
  std::ofstream(path, std::ios::binary) << support::shared_content_pdf(3000, content, true);
  return path;
}

/// A node MCP server that answers "initialize" and then every request with
/// one line of `megabytes` MB of text, written in 64 KiB pieces.
mcp::McpServer long_line_server(size_t megabytes) {
  const std::string script = R"(
const size = Number(process.argv[1]) * 1048576;
let buffered = '';
process.stdin.on('data', async (chunk) => {
  buffered += chunk;
  let end;
  while ((end = buffered.indexOf('\n')) >= 0) {
    const message = JSON.parse(buffered.slice(0, end));
    buffered = buffered.slice(end + 1);
    if (message.id === undefined) continue;
    if (message.method === 'initialize') {
      process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: message.id, result: {} }) + '\n');
      continue;
    }
    const head = JSON.stringify({ jsonrpc: '2.0', id: message.id, result: { content: [{ type: 'text', text: '' }] } });
    const open = head.indexOf('"text":"') + 8;
    const piece = 'z'.repeat(65536);
    const write = (text) => new Promise((resolve) => { if (process.stdout.write(text)) resolve(); else process.stdout.once('drain', resolve); });
    await write(head.slice(0, open));
    for (let sent = 0; sent < size; sent += piece.length) await write(piece);
    await write(head.slice(open) + '\n');
  }
});
)";
  mcp::McpServer server;
  server.id = "bench";
  server.name = "bench";
  server.transport = "stdio";
  server.command = "node";
  server.args_json = jsonx::dump(json::array({"-e", script, std::to_string(megabytes)}));
  server.env_json = "{}";
  return server;
}

std::string pdf_case(int lines, size_t max_chars) {
  auto text = file_extract::extract_file_text(hostile_pdf(lines), false, max_chars);
  if (!text.ok()) return "error: " + text.error();
  return std::to_string(text->size()) + " bytes of text";
}

std::string mcp_case(size_t megabytes) {
  mcp::set_request_timeout_for_testing(std::chrono::minutes(10));
  auto client = mcp::spawn_server(long_line_server(megabytes), false);
  if (!client.ok()) return "error: " + client.error();
  auto answer = [&]() -> Result<json> {
    TRY(mcp::initialize(*client, false));
    return mcp::request(*client, "tools/call", json{{"name", "big"}}, false);
  }();
  mcp::shutdown(std::move(client).value());
  if (!answer.ok()) return "error: " + answer.error().substr(0, 160);
  return "answer of " + std::to_string(mcp::tool_result_text(*answer).size()) + " bytes kept";
}

std::string sse_case(size_t megabytes) {
  chat::stream::SseLineReader reader(false, {[] { return Result<bool>(false); }, [](const std::string&) {}});
  const std::string head = R"(data: {"choices":[{"index":0,"delta":{"content":")";
  const std::string piece(16384, 'y');
  auto fed = reader.feed(head);
  for (size_t sent = 0; fed.ok() && sent < (megabytes << 20); sent += piece.size()) fed = reader.feed(piece);
  if (fed.ok()) fed = reader.feed("\"}}]}\n\n");
  if (!fed.ok()) return "error: " + fed.error();
  return std::to_string(reader.content().size()) + " bytes of reply";
}

size_t env_size(const char* name, size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoul(value, nullptr, 10) : fallback;
}

struct Case {
  std::string name;
  std::function<std::string()> run;
};

/// Runs `c` in a child; prints its outcome, wall time, CPU time and peak.
void measure(const Case& c) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  const auto start = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string outcome = c.run();
    (void)!::write(pipe_fds[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string outcome;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("%-22s %8.1f s wall %8.1f s CPU %7.0f MB peak   %s\n", c.name.c_str(), wall, cpu,
              static_cast<double>(usage.ru_maxrss) / 1024.0, outcome.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t sse_mb = env_size("SSE_LINE_MB", 500);
  const size_t mcp_mb = env_size("MCP_LINE_MB", 200);
  // 150 overlapping lines a page cost about what the reported 463 KB file
  // did per page (about 50 ms); 330 about what the 1.8 MB one did.
  const std::vector<Case> cases = {
      {"pdf-attachment-150", [] { return pdf_case(150, 12001); }},
      {"pdf-attachment-330", [] { return pdf_case(330, 12001); }},
      {"pdf-import-150", [] { return pdf_case(150, file_extract::kAllText); }},
      {"mcp-50mb", [] { return mcp_case(50); }},
      {"mcp-line", [mcp_mb] { return mcp_case(mcp_mb); }},
      {"sse-line", [sse_mb] { return sse_case(sse_mb); }},
  };
  for (int i : {150, 330}) {
    fs::path made = hostile_pdf(i);
    std::printf("%s: %ju bytes\n", made.filename().c_str(), static_cast<uintmax_t>(fs::file_size(made)));
  }
  for (const auto& c : cases) {
    bool wanted = argc == 1;
    for (int i = 1; i < argc; ++i) wanted = wanted || c.name == argv[i];
    if (wanted) measure(c);
  }
  std::error_code ignored;
  fs::remove_all(work_dir(), ignored);
  return 0;
}
