#include "mcp/start_outcomes.h"

#include <map>
#include <mutex>
#include <utility>

namespace mcp {

namespace {

struct Outcome {
  std::string command_line;  // what the start was made of
  std::string failure;
};

std::mutex g_mutex;
std::map<std::string, Outcome> g_failed;  // by server id, under g_mutex

// What decides how a server starts; an edit of any of it makes an earlier
// failure say nothing of the next start.
std::string command_line_of(const McpServer& server) {
  return server.command + '\0' + server.args_json + '\0' + server.env_json;
}

}  // namespace

void note_start(const McpServer& server, std::optional<std::string> failure) {
  std::lock_guard lock(g_mutex);
  if (!failure) {
    g_failed.erase(server.id);
    return;
  }
  g_failed.insert_or_assign(server.id, Outcome{command_line_of(server), std::move(*failure)});
}

std::optional<std::string> start_failure(const McpServer& server) {
  std::lock_guard lock(g_mutex);
  auto found = g_failed.find(server.id);
  if (found == g_failed.end() || found->second.command_line != command_line_of(server)) return std::nullopt;
  return found->second.failure;
}

}  // namespace mcp
